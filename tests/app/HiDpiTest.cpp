// SPDX-License-Identifier: AGPL-3.0-or-later
// The viewer at 192 dpi, in this process on a display of its own whose Xft.dpi is 192: the window
// and every control, font, dialog and message box scaled alike, with no text cut.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "app/Unit1.h"
#include "tests/forms/FormsTestSupport.h"
#include "tests/harness/Harness.h"
#include "tests/winapi/XTestClient.h"

namespace {

// Every text that a widget shows in a line must fit it; wrapped text must fit its height.
void ExpectNoTextCut(QWidget* top)
{
    // Counts the texts that were really measured. The expectation at the end uses it, since the
    // loops would also pass on a widget that shows no text at all.
    int checked = 0;
    for (QLabel* label : top->findChildren<QLabel*>()) {
        // Hidden labels may never have been laid out, and the text of a rich label is its markup,
        // whose width says nothing about what is drawn.
        if (!label->isVisible() || label->text().isEmpty() || label->textFormat() == Qt::RichText)
            continue;
        ++checked;
        const QRect room = label->contentsRect();
        // A wrapped label grows downwards, so the height it needs at its present width is
        // compared. A single line is held against the contents rectangle, which leaves out frame
        // and margins.
        if (label->wordWrap())
            EXPECT_LE(label->heightForWidth(label->width()), label->height()) << label->text().toStdString();
        else
            EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), room.width()) << label->text().toStdString();
    }
    for (QAbstractButton* button : top->findChildren<QAbstractButton*>()) {
        if (!button->isVisible() || button->text().isEmpty())
            continue;
        ++checked;
        // An icon takes its own width and a gap of 4 from the text: with a 16 pixel icon the text
        // may be at most the button's width less 20.
        const int icon = button->icon().isNull() ? 0 : button->iconSize().width() + 4;
        // A single ampersand marks the shortcut letter and is not drawn, so "&Open" is measured as
        // "Open".
        EXPECT_LE(button->fontMetrics().horizontalAdvance(QString(button->text()).remove(u'&')) + icon, button->width())
            << button->text().toStdString();
    }
    for (QComboBox* combo : top->findChildren<QComboBox*>()) {
        if (!combo->isVisible() || combo->currentText().isEmpty())
            continue;
        ++checked;
        EXPECT_LE(combo->fontMetrics().horizontalAdvance(combo->currentText()), combo->width()) << combo->currentText().toStdString();
    }
    // The places the file dialog offers on its left.
    for (QAbstractItemView* view : top->findChildren<QAbstractItemView*>()) {
        if (!view->isVisible() || view->objectName() != QStringLiteral("sidebar"))
            continue;
        for (int row = 0; row < view->model()->rowCount(); ++row) {
            const QModelIndex index = view->model()->index(row, 0);
            const QString text = index.data().toString();
            if (text.isEmpty())
                continue;
            ++checked;
            // The same reckoning as for buttons, with a wider allowance of 8. The viewport is the
            // limit because frame and scroll bar lie outside it.
            const int icon = view->iconSize().width() + 8;
            EXPECT_LE(view->fontMetrics().horizontalAdvance(text) + icon, view->viewport()->width()) << text.toStdString();
        }
    }
    EXPECT_GT(checked, 0);
}

// A window shown at twice its designed size on the X server: its device pixels are twice its
// logical ones. No text is cut also when nothing is scaled at all, so this is what tells a scaled
// window from an unscaled one.
void ExpectShownTwiceAsLarge(QWidget* top)
{
    EXPECT_DOUBLE_EQ(top->devicePixelRatioF(), 2.0);
    testing_x::XTestClient x;
    const auto shown = x.GetGeometry(static_cast<uint32_t>(top->winId()));
    EXPECT_EQ(shown.width, 2 * top->width()) << "device pixels of a window " << top->width() << " wide";
    EXPECT_EQ(shown.height, 2 * top->height()) << "device pixels of a window " << top->height() << " high";
}

// Each test gets a fresh form that is already exposed, on the display that main prepared. Without
// a display the test is skipped and form stays null.
class HiDpi : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_DISPLAY();
        form = std::make_unique<TForm1>(forms::Application);
        forms_test::ShowExposed(form.get());
    }
    std::unique_ptr<TForm1> form;
};

TEST_F(HiDpi, TheWindowAndItsControlsAreScaledAsAWhole)
{
    testing_x::XTestClient x;
    // 192 dpi over the usual 96 gives the ratio 2.0.
    EXPECT_DOUBLE_EQ(form->Widget()->devicePixelRatioF(), 2.0);
    // Laid out in the designed sizes, shown at twice as many device pixels.
    EXPECT_EQ(form->ClientWidth(), 792);
    // The X server counts device pixels while the widgets count logical ones, so 792 by 476 is
    // read here as 1584 by 952.
    EXPECT_EQ(x.GetGeometry(form->Handle()).width, 1584);
    EXPECT_EQ(x.GetGeometry(form->Handle()).height, 952);
    EXPECT_EQ(x.GetGeometry(form->Panel1->Handle()), (testing_x::Geometry{0, 0, 1366, 952}));
    // Panel3 sits at 2, 449 inside Panel2 with a size of 105 by 25. Doubled, that is 4, 898 and
    // 210 by 50, and 952 - 4 - 50 is the same 898 counted from the bottom.
    EXPECT_EQ(x.GetGeometry(form->Panel3->Handle()), (testing_x::Geometry{4, 952 - 4 - 50, 210, 50}));
    EXPECT_EQ(form->Button1->Widget()->geometry(), QRect(14, 16, 75, 25));
    EXPECT_EQ(QFontInfo(form->Button1->Widget()->font()).pixelSize(), 11) << "11 logical pixels, 22 on the screen";
    ExpectNoTextCut(form->Widget());
}

TEST_F(HiDpi, AMessageBoxShowsItsWholeText)
{
    bool seen = false;
    forms_test::WithModal(
        [] {
            forms::Application->ShowException(
                u"ファイル \"/tmp/a folder with a long name/another folder/document.pdf\" を開けません。ファイルが見つかりません。");
        },
        [&](QWidget* modal) {
            seen = qobject_cast<QMessageBox*>(modal) != nullptr;
            forms_test::WaitFor([&] { return modal->windowHandle() && modal->windowHandle()->isExposed(); });
            ExpectNoTextCut(modal);
            ExpectShownTwiceAsLarge(modal);
            static_cast<QMessageBox*>(modal)->button(QMessageBox::Ok)->click();
        });
    EXPECT_TRUE(seen);
}

TEST_F(HiDpi, TheOpenDialogShowsItsWholeTexts)
{
    form->OpenDialog1->InitialDir = u"/tmp";
    form->OpenDialog1->Filter = u"PDF|*.PDF";
    bool seen = false;
    forms_test::WithModal([&] { form->OpenDialog1->Execute(); },
                          [&](QWidget* modal) {
                              seen = qobject_cast<QFileDialog*>(modal) != nullptr;
                              forms_test::WaitFor([] { return false; }, 300);
                              ExpectNoTextCut(modal);
                              ExpectShownTwiceAsLarge(modal);
                              static_cast<QDialog*>(modal)->reject();
                          });
    EXPECT_TRUE(seen);
}

}  // namespace

// The tests run on a display of their own at 192 dpi, made before the application object.
int main(int argc, char** argv)
{
    // Declared at the top of main so that the display outlives the whole test run. It stays empty
    // when there is no DISPLAY, and the tests then skip themselves.
    std::optional<folio::test::PrivateDisplay> display;
    if (std::getenv("DISPLAY") != nullptr) {
        display.emplace("1920x1200x24");
        // Must come before the connection below, because a null display name makes xcb read
        // DISPLAY. The toolkit started by RunTests finds the private display the same way.
        setenv("DISPLAY", display->name().c_str(), 1);
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const std::string resources = "Xft.dpi:\t192\n";
        // The resource text is a property of the root window, in units of 8 bits, so the length is
        // in bytes. It has to be in place before the toolkit connects and reads its dpi.
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 8,
                            static_cast<uint32_t>(resources.size()), resources.data());
        // Requests are only queued by xcb. Waiting for the reply to a later request proves that
        // the server has handled the property change before the connection closes. The reply
        // belongs to the caller, who frees it.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        xcb_disconnect(c);
    }
    return forms_test::RunTests(argc, argv);
}
