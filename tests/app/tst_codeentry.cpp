/*
 * Drives the main window's code entry through scripted submissions and, after each one, checks the
 * status text and colour, the field, the accepted-codes list, the wrong-answer count and the block
 * flag. Each data row is a list of Steps run in order against one fresh MainWindow, whose private
 * state is reached through WindowProbe and BoardProbe. A step types and submits a code, lands the
 * falling piece through the board probe, or fires the block timer by invoking its timeout signal,
 * so no test waits in real time. Codes come from the built event, and initTestCase first makes
 * sure none of the wrong codes used here is an event code. A second test checks that an accepted
 * code takes focus off the field and the button, so arrow keys reach the board.
 */
#include "app/mainwindow.h"
#include "app/ui_mainwindow.h"
#include "game/gameboard.h"
#include "tests/support/builtevent.h"
#include "tests/support/probes/boardprobe.h"
#include "tests/support/probes/windowprobe.h"
#include "tests/support/warningguard.h"

#include <QRegularExpression>
#include <QTest>

namespace {

// One submission and what the window shows after it. An action is a code typed into the
// emptied field and submitted with the button, or one of:
//   "=..."       submit what the field holds, unchanged
//   "return:..." / "enter:..."  type the code, submit with Return / keypad Enter
//   "!land"      let the falling piece land
//   "!timeout"   the block timer fires
struct Step
{
    // Also used, as UTF-8, to label a failed check with the step it came after, since one row runs
    // many steps.
    QString action;
    // Compared exactly after the step: an empty string means the label was cleared, as an empty
    // submission or the end of a block does.
    QString status;
    QColor colour; // invalid: unchanged by this step
    // Expected field text: a refused or wrong code stays for correction, while an accepted,
    // repeated or blocked one is emptied.
    QString field;
    // Accepted codes in the list widget, top to bottom, compared in full after every step.
    QStringList list;
    // Wrong submissions counted so far; the block begins once it reaches five, and the timer's
    // timeout sets it back to 0.
    int wrongAnswers;
    // Whether the window refuses submissions without examining them.
    bool blocked;
};

// Status colours the rows expect, compared as exact RGB in every palette group: white for refusals
// that are not a verdict, red for a wrong code, lightBlue for a repeated one, lightGreen for an
// accepted one.
const QColor white(255, 255, 255);
const QColor red(255, 0, 0);
const QColor lightBlue(173, 216, 230);
const QColor lightGreen(135, 253, 5);

// Builds the expected Cyrillic statuses and codes from UTF-8 source text.
QString text(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// Wrong codes, checked against the event at start.
const QStringList wrongCodes = {
    "w1", "w2", "w3", "w4", "w5", "w6", "zebra", "   ", QStringLiteral("ёжик")};

} // namespace

// Lets addColumn and QFETCH carry a whole list of steps as one data cell.
Q_DECLARE_METATYPE(QList<Step>)

class TestCodeEntry : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void followsTheBlockStateMachine_data();
    void followsTheBlockStateMachine();
    void acceptedCodeFreesTheArrowKeys();

private:
    // Types character by character: keyClicks cannot send text outside Latin-1.
    static void type(QLineEdit *field, const QString &code);
};

// Any Qt warning that is not explicitly allowed fails the run; the loop then stops early if the
// event holds one of the wrong codes, since every row expecting a red status would otherwise test
// something else.
void TestCodeEntry::initTestCase()
{
    testsupport::failOnWarnings();
    for (const QString &code : wrongCodes)
        QVERIFY2(!isEventCode(code), "the event holds a code that this test needs as a wrong one");
}

void TestCodeEntry::type(QLineEdit *field, const QString &code)
{
    // Emptied first, so each step's code replaces the last one instead of being appended to it.
    field->clear();
    // Each character goes as a key event with Key_unknown and the character as its text, which the
    // line edit inserts as typed input, so Cyrillic reaches the field unchanged.
    for (const QChar c : code)
        QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString(c), Qt::NoModifier);
    // Stops the step if the field dropped or changed a character, so that a later status comes
    // from the intended code.
    QCOMPARE(field->text(), code);
}

void TestCodeEntry::followsTheBlockStateMachine_data()
{
    QTest::addColumn<QList<Step>>("steps");

    // The five statuses a submission can bring: accepted, wrong, already accepted, a piece still
    // falling, and blocked for trying too often.
    const QString right = text("Код верный!");
    const QString wrong = text("Код неверный!");
    const QString repeated = text("Код уже был!");
    const QString falling = text("Опусти вниз!");
    const QString tooOften = text("Слишком часто!");

    // Codes of the built event: two Z shapes, two I shapes and an S shape.
    const QString z = shortCode(0);
    // The second Z code is whichever of the first two Z codes is not z: index 1 when z is the
    // first one, index 0 otherwise; the event must hold at least two Z codes.
    const QString z2 = codesOfShape(Piece::Z).at(z == codesOfShape(Piece::Z).first() ? 1 : 0);
    const QString i = codesOfShape(Piece::I).at(0);
    const QString i2 = codesOfShape(Piece::I).at(1);
    const QString s = codesOfShape(Piece::S).first();
    // The row below expects this to count as wrong, so codes are matched case by case and not
    // folded.
    const QString zOtherCase = otherCase(z);
    // The row below expects this to count as wrong too: what was typed is not trimmed.
    const QString zSpaced = QLatin1Char(' ') + z;

    // While z's piece falls, z2 is refused with the falling status and stays in the field; the
    // landing leaves that status and colour in place, and "=" then resubmits z2 unchanged and it
    // is accepted.
    QTest::newRow("accepted, then a code while it falls")
        << QList<Step>{{z, right, lightGreen, "", {z}, 0, false},
                       {z2, falling, white, z2, {z}, 0, false},
                       {"!land", falling, QColor(), z2, {z}, 0, false},
                       {"=", right, lightGreen, "", {z, z2}, 0, false}};
    // The accepted status survives the landing; submitting i again gives the repeated status and
    // empties the field without touching the list or the wrong count.
    QTest::newRow("repeated code is emptied")
        << QList<Step>{{i, right, lightGreen, "", {i}, 0, false},
                       {"!land", right, QColor(), "", {i}, 0, false},
                       {i, repeated, lightBlue, "", {i}, 0, false},
                       {i2, right, lightGreen, "", {i, i2}, 0, false}};
    // Resubmitting the same wrong text counts again, 1 then 2, and a later right code does not
    // reset the count.
    QTest::newRow("wrong code stays for correction")
        << QList<Step>{{zOtherCase, wrong, red, zOtherCase, {}, 1, false},
                       {"=", wrong, red, zOtherCase, {}, 2, false},
                       {z, right, lightGreen, "", {z}, 2, false}};
    // Refusals during the block do not add to the count; an empty submission still clears the
    // status; the timeout clears the count and lifts the block, so the next wrong code counts as 1
    // and a right code is examined again.
    QTest::newRow("five wrong codes, then the block")
        << QList<Step>{{"w1", wrong, red, "w1", {}, 1, false},
                       {"w2", wrong, red, "w2", {}, 2, false},
                       {"w3", wrong, red, "w3", {}, 3, false},
                       {"w4", wrong, red, "w4", {}, 4, false},
                       {"w5", wrong, red, "w5", {}, 5, false},
                       // Even a right code is not examined once five were wrong.
                       {z, tooOften, white, "", {}, 5, true},
                       {z2, tooOften, white, "", {}, 5, true},
                       {"=", "", QColor(), "", {}, 5, true},
                       {"!timeout", "", QColor(), "", {}, 0, false},
                       {"w6", wrong, red, "w6", {}, 1, false},
                       {z, right, lightGreen, "", {z}, 1, false}};
    // Cyrillic, three spaces and a code with a leading space each add one wrong answer; none is
    // trimmed or treated as empty.
    QTest::newRow("cyrillic and spaces are codes like any other")
        << QList<Step>{{text("ёжик"), wrong, red, text("ёжик"), {}, 1, false},
                       {"   ", wrong, red, "   ", {}, 2, false},
                       {zSpaced, wrong, red, zSpaced, {}, 3, false}};
    // Return and keypad Enter in the field submit like the button; the wrong count of 1 is kept
    // across the right code.
    QTest::newRow("return and keypad enter submit")
        << QList<Step>{{"return:zebra", wrong, red, "zebra", {}, 1, false},
                       {"enter:" + s, right, lightGreen, "", {s}, 1, false}};
}

void TestCodeEntry::followsTheBlockStateMachine()
{
    QFETCH(QList<Step>, steps);

    MainWindow window;
    WindowProbe probe(window);
    BoardProbe board(*probe.board());
    Ui::MainWindow *ui = probe.ui();
    // Starts from the label's own colour, so steps that leave the colour invalid expect whatever
    // the previous steps left.
    QColor colour = ui->statusLabel->palette().color(QPalette::WindowText);

    for (const Step &step : steps) {
        const QString action = step.action;
        if (action == QLatin1String("!land")) {
            board.land();
        } else if (action == QLatin1String("!timeout")) {
            // Before firing, the block must be running as the window starts it: single-shot, ten
            // seconds. Invoking the timeout signal runs the window's slot without waiting for the
            // time.
            QVERIFY(probe.blockTimer()->isActive());
            QVERIFY(probe.blockTimer()->isSingleShot());
            QCOMPARE(probe.blockTimer()->interval(), 10000);
            QVERIFY(QMetaObject::invokeMethod(probe.blockTimer(), "timeout"));
        } else if (action.startsWith(QLatin1String("return:"))) {
            // mid(7) drops the seven characters of "return:"; mid(6) below drops "enter:".
            type(ui->answerLineEdit, action.mid(7));
            QTest::keyClick(ui->answerLineEdit, Qt::Key_Return);
        } else if (action.startsWith(QLatin1String("enter:"))) {
            type(ui->answerLineEdit, action.mid(6));
            // Keypad Enter arrives as Key_Enter with KeypadModifier, a different key from Return.
            QTest::keyClick(ui->answerLineEdit, Qt::Key_Enter, Qt::KeypadModifier);
        } else {
            // "=" alone submits the field as the previous step left it; any other text replaces
            // the field first.
            if (action != QLatin1String("="))
                type(ui->answerLineEdit, action);
            ui->enterAnswerButton->click();
        }

        const QByteArray where = "after " + action.toUtf8();
        QVERIFY2(ui->statusLabel->text() == step.status, where.constData());
        // The expected colour carries over from earlier steps when this step's is invalid.
        if (step.colour.isValid())
            colour = step.colour;
        const QPalette palette = ui->statusLabel->palette();
        // All three groups are checked so that the colour holds whether the window is active,
        // inactive or disabled.
        for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            QVERIFY2(palette.color(group, QPalette::WindowText) == colour, where.constData());
        QVERIFY2(ui->answerLineEdit->text() == step.field, where.constData());
        QStringList list;
        for (int i = 0; i < ui->correctAnswersListWidget->count(); ++i)
            list << ui->correctAnswersListWidget->item(i)->text();
        QVERIFY2(list == step.list, where.constData());
        QVERIFY2(probe.wrongAnswers() == step.wrongAnswers, where.constData());
        QVERIFY2(probe.answersBlocked() == step.blocked, where.constData());
    }
}

// A wrong code submitted from the button leaves focus on the button; a right code submitted with
// Return takes focus off both the field and the button, so the next Left key moves the piece.
void TestCodeEntry::acceptedCodeFreesTheArrowKeys()
{
    MainWindow window;
    WindowProbe probe(window);
    BoardProbe board(*probe.board());
    Ui::MainWindow *ui = probe.ui();
    // The offscreen platform says so whenever a window with size limits is shown.
    testsupport::allowWarning(QRegularExpression("does not support propagateSizeHints"));
    // Focus is only tracked in an active window, so the test waits for activation and fails
    // without it.
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));

    ui->answerLineEdit->setFocus();
    type(ui->answerLineEdit, QStringLiteral("zebra"));
    // Focus moves to the button first, so the check below shows that the click with a wrong code
    // leaves it there.
    ui->enterAnswerButton->setFocus();
    ui->enterAnswerButton->click();
    QVERIFY(ui->enterAnswerButton->hasFocus());

    ui->answerLineEdit->setFocus();
    type(ui->answerLineEdit, shortCode(0));
    QTest::keyClick(ui->answerLineEdit, Qt::Key_Return);
    QVERIFY(!ui->answerLineEdit->hasFocus());
    QVERIFY(!ui->enterAnswerButton->hasFocus());

    // Left now reaches the window and moves the piece.
    const QList<QPoint> before = board.piecePositions();
    // Left goes to whatever now has focus, or to the window when nothing has; it must not be the
    // field, which would keep Left for its cursor.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget()
                                                : static_cast<QWidget *>(&window),
                    Qt::Key_Left);
    const QList<QPoint> after = board.piecePositions();
    // The piece still has its four squares, and its first square moved one column left, 30 scene
    // units.
    QCOMPARE(after.size(), 4);
    QCOMPARE(after.first(), before.first() - QPoint(30, 0));
}

QTEST_MAIN(TestCodeEntry)
#include "tst_codeentry.moc"
