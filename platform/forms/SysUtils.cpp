#include "SysUtils.h"

namespace forms {

Exception::Exception(std::u16string message) : message_(std::move(message)), utf8_(ToUtf8(message_)) {}

Exception::~Exception() = default;

}  // namespace forms
