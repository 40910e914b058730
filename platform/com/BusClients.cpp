// SPDX-License-Identifier: AGPL-3.0-or-later
// What a serving process knows of its clients: what each told of itself when it reached a class
// (its X display, for a server that shows windows, and its language).
#include <cstdlib>
#include <string_view>

#include "platform/com/BusState.h"
#include "platform/com/Utf.h"

namespace com::bus {
namespace {

// What a client tells a server of itself: the parts of its environment that say where it shows
// its windows. A server started by the bus has the bus's environment, not its caller's.
constexpr const char* kToldNames[] = {"DISPLAY", "XAUTHORITY"};

std::string& ClientLanguage()
{
    static std::string lang = "ja_JP.UTF-8";
    return lang;
}

}  // namespace

int AppendClientProperties(sd_bus_message* m)
{
    int r = sd_bus_message_open_container(m, 'a', "{ss}");
    for (const char* name : kToldNames) {
        const char* value = std::getenv(name);
        if (r >= 0 && value && *value)
            r = sd_bus_message_append(m, "{ss}", name, value);
    }
    // The language of the descriptions of failures, and the rest of their error info in a signal.
    if (r >= 0)
        r = sd_bus_message_append(m, "{ss}", "LANG", ClientLanguage().c_str());
    if (r >= 0)
        r = sd_bus_message_append(m, "{ss}", kErrorInfoKey, "1");
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    return r;
}

void SetClientLanguage(std::string lang)
{
    ClientLanguage() = std::move(lang);
}

int ReadClientProperties(sd_bus_message* m, ClientProperties* told)
{
    int r = sd_bus_message_enter_container(m, 'a', "{ss}");
    if (r <= 0)
        return r;
    const char *name = nullptr, *value = nullptr;
    while ((r = sd_bus_message_read(m, "{ss}", &name, &value)) > 0)
        (*told)[name] = value;
    if (r < 0)
        return r;
    return sd_bus_message_exit_container(m);
}

void State::NoteClient(const char* client, ClientProperties told)
{
    if (!client || !*client)
        return;
    // What kept objects' calls are served with: the latest class call that asked to keep.
    if (told.count(kKeepKey))
        clients[kKeeper] = told;
    clients[client] = std::move(told);
}

bool State::WantsErrorInfo(const char* client) const
{
    auto it = client ? clients.find(std::string_view(client)) : clients.end();
    return it != clients.end() && it->second.count(kErrorInfoKey) != 0;
}

bool State::SpeaksJapanese(const char* client) const
{
    auto it = client ? clients.find(std::string_view(client)) : clients.end();
    if (it == clients.end())
        return false;
    auto lang = it->second.find("LANG");
    return lang != it->second.end() && lang->second.starts_with("ja");
}

HRESULT State::Describe(com::Message id, const char* client, std::u16string_view placeholder,
                        std::string_view filled) const
{
    const MessageRow& row = MessageOf(id);
    std::u16string text = SpeaksJapanese(client) || !row.english ? row.text : row.english;
    if (auto at = placeholder.empty() ? std::u16string::npos : text.find(placeholder); at != std::u16string::npos)
        text.replace(at, placeholder.size(), FromUtf8(filled));
    return ReportError(row.hr, ErrorFields{u"Folio.COM", std::move(text), {}, 0, row.name});
}

std::string SessionTransport::ClientProcess(const std::string& client)
{
    if (client.empty() || !state_->bus)
        return client;
    if (auto it = state_->clientProcesses.find(client); it != state_->clientProcesses.end())
        return it->second;
    std::string process = client;
    sd_bus_creds* creds = nullptr;
    if (sd_bus_get_name_creds(state_->bus.get(), client.c_str(), SD_BUS_CREDS_PID | SD_BUS_CREDS_EUID | SD_BUS_CREDS_UID,
                              &creds) >= 0) {
        pid_t pid = 0;
        uid_t uid = 0;
        if (sd_bus_creds_get_pid(creds, &pid) >= 0 &&
            (sd_bus_creds_get_euid(creds, &uid) >= 0 || sd_bus_creds_get_uid(creds, &uid) >= 0))
            process = "uid " + std::to_string(uid) + " pid " + std::to_string(pid);
        sd_bus_creds_unref(creds);
    }
    state_->clientProcesses[client] = process;
    return process;
}

std::string SessionTransport::ClientEnvironment(const std::string& client, const std::string& name) const
{
    auto it = state_->clients.find(client);
    if (it == state_->clients.end())
        return {};
    auto value = it->second.find(name);
    return value == it->second.end() ? std::string() : value->second;
}

}  // namespace com::bus
