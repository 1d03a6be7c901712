/*
 * Tests MainWindow as a whole: its declared signals and slots, each connection, which keys reach
 * the board, the lines counter against the goal fetched from the server, the order in which code
 * entry refuses a submission, the ten-second block, game over, the win message box, focus, and how
 * the board view is fitted and painted. Most tests build a window on the stack and reach its ui,
 * board, HTTP client and timers through WindowProbe and BoardProbe, emitting the board's and
 * client's signals by hand instead of playing. Network tests run a local TLS 1.2 server on the
 * game's port; painting tests compare the window's pixels with a plain QGraphicsView on the same
 * scene. Helpers close modal boxes from a polling timer and count paint events.
 */
#include "app/mainwindow.h"
#include "protocol/protocol.h"
#include "tests/support/builtevent.h"
#include "tests/support/declaredmethods.h"
#include "tests/support/probes/boardprobe.h"
#include "tests/support/probes/windowprobe.h"
#include "tests/support/tlsserver.h"
#include "tests/support/warningguard.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkReply>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>
#include <QWindow>

#include <functional>

using testsupport::ScriptedReply;
using testsupport::TlsServer;

namespace {

// Shows the window and waits until it is on screen; the headless platform plugin warns that it
// cannot pass size hints on, which is harmless.
bool showOnScreen(QWidget &window)
{
    // Allowed before showing, because failOnWarnings from initTestCase would otherwise fail the
    // test on the offscreen plugin's warning.
    testsupport::allowWarning(QRegularExpression("does not support propagateSizeHints"));
    window.show();
    // Returns false instead of failing, so callers wrap it in QVERIFY.
    return QTest::qWaitForWindowExposed(&window);
}

QJsonDocument json(const QByteArray &text)
{
    // Gives a null document for text that is not JSON; lineGoalReply checks for that, so its rows
    // exercise the window and not the parser.
    return QJsonDocument::fromJson(text);
}

// What a modal message box showed before it was closed.
struct SeenBox
{
    // Set only when a QMessageBox was the active modal widget at some poll; otherwise every field
    // keeps its default and the test fails on seen.
    bool seen = false;
    QString text;
    QString styleSheet;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    // Expected to be null: the box is not given the window as parent.
    QObject *parent = nullptr;
    // Expected to be PlainText, so that markup in an answer is shown as characters.
    Qt::TextFormat format = Qt::AutoText;
    // The label that shows the text is on the box and needs no more room than it has.
    bool textFits = false;
};

// Whether the label has room for its text broken into lines between words, or anywhere in a run
// too long for a line.
bool labelFitsText(const QLabel *label)
{
    // The room inside the label's margins and frame, which is what the text has to fit in.
    const QRect room = label->contentsRect();
    QString text = label->text();
    // Newlines become line separators, where QTextLayout starts a new line within one paragraph.
    QTextLayout layout(text.replace(QLatin1Char('\n'), QChar::LineSeparator), label->font());
    QTextOption option;
    // Breaks between words and, for a run wider than a line, inside the run, which is how the
    // box's label is expected to wrap.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    qreal height = 0;
    bool fits = true;
    layout.beginLayout();
    // Each line gets the full width; a natural width above it means a run could not be broken to
    // fit, and the line heights are summed to compare with the room's height.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(room.width());
        height += line.height();
        fits = fits && line.naturalTextWidth() <= room.width();
    }
    layout.endLayout();
    const QWidget *box = label->window();
    // The label must also lie wholly inside its box, so a label that has room for its text but
    // sticks out of the box does not count as fitting.
    return fits && height <= room.height() && box->rect().contains(label->geometry());
}

// Runs `open`, which must show a modal message box, and closes the box from a polling timer.
// Gives up, closing whatever modal widget is open, after the time limit.
SeenBox closeModalBox(const std::function<void()> &open)
{
    SeenBox seen;
    QElapsedTimer clock;
    clock.start();
    // Ticks every 10 ms inside the nested event loop that the modal box runs while open() has not
    // returned.
    QTimer poll;
    poll.setInterval(10);
    // Captures seen and clock by reference; both outlive the timer, which is stopped before this
    // function returns.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget *modal = QApplication::activeModalWidget();
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            seen.seen = true;
            seen.text = box->text();
            seen.styleSheet = box->styleSheet();
            seen.icon = box->icon();
            seen.buttons = box->standardButtons();
            seen.parent = box->parent();
            seen.format = box->textFormat();
            // The label that shows the text is found by matching its text with the box's; textFits
            // keeps the result for the last visible match.
            for (const QLabel *label : box->findChildren<QLabel *>())
                if (label->isVisible() && label->text() == box->text())
                    seen.textFits = labelFitsText(label);
            // Clicking Ok ends the box's loop, so open() returns and the poll stops.
            box->button(QMessageBox::Ok)->click();
        } else if (modal && clock.elapsed() > 10000) {
            modal->close();
        }
    });
    poll.start();
    open();
    poll.stop();
    return seen;
}

// Counts the paint events that a widget receives.
class PaintCounter : public QObject
{
public:
    // Counting starts when the filter is installed; paints before that are not counted.
    explicit PaintCounter(QWidget *widget) { widget->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++count;
        // Returns false so that the paint still reaches the widget.
        return false;
    }
};

// What `grabShown` gives, taken once a plain view with the form's style sheet is up beside the
// window, must be, pixel for pixel, what that view paints at once for the same scene.
void compareWithPlainView(const QGraphicsView &view, const std::function<QImage()> &grabShown)
{
    // Set up like the form's view: palette, style sheet, frame, no scroll bars and antialiasing,
    // so any pixel difference comes from how the window paints and not from settings.
    QGraphicsView reference;
    reference.setPalette(view.palette());
    reference.setStyleSheet(view.styleSheet());
    reference.setFrameShape(view.frameShape());
    reference.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    reference.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    reference.setRenderHint(QPainter::Antialiasing);
    reference.setScene(view.scene());
    reference.setFixedSize(view.size());
    QVERIFY(showOnScreen(reference));
    // Fitting the scene here and comparing transforms first shows that both views scale the scene
    // alike before pixels are compared.
    reference.fitInView(view.scene()->sceneRect(), Qt::KeepAspectRatio);
    QCOMPARE(reference.transform(), view.transform());

    // Taken only now, with the reference view on screen, so both pictures are made under the same
    // conditions.
    const QImage shown = grabShown();
    const QImage expected = reference.grab().toImage();
    QCOMPARE(shown.size(), expected.size());
    // Both go to RGB32 so that a difference in image format or alpha between a grab and a screen
    // capture is not counted as a pixel difference.
    QCOMPARE(shown.convertToFormat(QImage::Format_RGB32),
             expected.convertToFormat(QImage::Format_RGB32));
}

} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    // Any Qt warning not explicitly allowed fails the test it occurs in.
    void initTestCase() { testsupport::failOnWarnings(); }

    void metaObjectInterfaceInOrder();
    void connectionsReachTheirSlots_data();
    void connectionsReachTheirSlots();
    void keys_data();
    void keys();
    void escapeClosesTheWindowAndEndsTheRun();
    void counterShowsLinesAgainstTheGoal_data();
    void counterShowsLinesAgainstTheGoal();
    void lineGoalReply_data();
    void lineGoalReply();
    void fixedPieceGivesFocusToTheEntryField();
    void restartClearsTheFormAndKeepsTheBlock();
    void goalIsRequestedAtStartAndAfterRestart();
    void goalIsAskedAgainUntilKnown();
    void outOfReachIsSaid_data();
    void outOfReachIsSaid();
    void winShowsTheAnswerInAMessageBox();
    void winBoxShowsTheWholeTextWrapped_data();
    void winBoxShowsTheWholeTextWrapped();
    void codeEntryRefusesEarly_data();
    void codeEntryRefusesEarly();
    void blockEndsOnTimeout();
    void gameOverIsShownAndRefusesCodes();
    void codeFieldHasTheFocusWhenTheWindowOpens();
    void acceptedCodesListFollowsTheNewest();
    void boardFollowsTheViewSize();
    void wellLooksAsWithTheStyleSheetBackground();
    void fallingPieceLeavesTheWellAsAFreshDrawing_data();
    void fallingPieceLeavesTheWellAsAFreshDrawing();
};

// Pins every declared signal and slot with its access and order, so renaming, reordering or
// retyping one shows up here; the on_..._clicked names follow the pattern that connectSlotsByName
// binds to the form's buttons.
void TestMainWindow::metaObjectInterfaceInOrder()
{
    QCOMPARE(testsupport::declaredMethods(MainWindow::staticMetaObject),
             QStringList({"public signal restartGame()", "public signal addPiece(int)",
                          "public signal keyPressed(int)", "private slot win(QString)",
                          "private slot timeout()", "private slot updateLines(int)",
                          "private slot on_enterAnswerButton_clicked()",
                          "private slot on_restartButton_clicked()",
                          "private slot on_exitButton_clicked()",
                          "private slot onSuccess(QJsonDocument)", "public slot focusToEditText()",
                          "private slot gameEnded()", "private slot serverReachable(bool)",
                          "private slot pieceLanded()", "private slot askLineGoal()",
                          "private slot lineGoalFailed(int)"}));
}

void TestMainWindow::connectionsReachTheirSlots_data()
{
    QTest::addColumn<QString>("connection");
    QTest::newRow("enterAnswerButton clicked") << "enter";
    QTest::newRow("restartButton clicked") << "restart button";
    QTest::newRow("window restartGame -> board") << "restartGame";
    QTest::newRow("window keyPressed -> board") << "keyPressed";
    QTest::newRow("window addPiece -> board") << "addPiece";
    QTest::newRow("board updateLines -> window") << "updateLines";
    QTest::newRow("blockTimer timeout -> window") << "timeout";
    QTest::newRow("http onSuccess(doc) -> window") << "onSuccess";
    QTest::newRow("board gameEnded -> window") << "gameEnded";
    QTest::newRow("board serverReachable -> window") << "serverReachable";
    QTest::newRow("board figureBelow -> window pieceLanded") << "figureBelow";
    QTest::newRow("http onFailure -> window") << "onFailure";
    QTest::newRow("lineGoalTimer timeout -> window") << "lineGoalTimer";
}

// Each row fires one connection's sender and checks a side effect that only the connected slot
// produces.
void TestMainWindow::connectionsReachTheirSlots()
{
    QFETCH(QString, connection);
    MainWindow window;
    WindowProbe probe(window);
    BoardProbe board(*probe.board());
    Ui::MainWindow *ui = probe.ui();

    if (connection == "enter") {
        // Submitting the empty field clears the status, which shows that the click reached the
        // slot.
        ui->statusLabel->setText("stale");
        ui->enterAnswerButton->click();
        QCOMPARE(ui->statusLabel->text(), QString());
    } else if (connection == "restart button") {
        // Without a known goal, restart sets the counter to the bare "0".
        ui->linesLabel->setText("7");
        ui->restartButton->click();
        QCOMPARE(ui->linesLabel->text(), QStringLiteral("0"));
    } else if (connection == "restartGame") {
        probe.board()->addPiece(Piece::I);
        emit window.restartGame();
        QVERIFY(!probe.board()->hasCurrentPiece());
    } else if (connection == "keyPressed") {
        probe.board()->addPiece(Piece::I);
        // One Left key moves the piece 30 scene units to the left.
        const int x = board.piece()->x;
        emit window.keyPressed(Qt::Key_Left);
        QCOMPARE(board.piece()->x, x - 30);
    } else if (connection == "addPiece") {
        emit window.addPiece(Piece::T);
        QVERIFY(board.piece());
        // The board stores Piece::T as type 3 on its current piece.
        QCOMPARE(board.piece()->type, 3);
    } else if (connection == "updateLines") {
        emit probe.board()->updateLines(4);
        QCOMPARE(ui->linesLabel->text(), QStringLiteral("4"));
    } else if (connection == "timeout") {
        // The probe hands out a reference to the window's block flag, so the test can set it
        // directly.
        probe.answersBlocked() = true;
        QVERIFY(QMetaObject::invokeMethod(probe.blockTimer(), "timeout"));
        QVERIFY(!probe.answersBlocked());
    } else if (connection == "onSuccess") {
        // The goal arrives as the client's success signal, as from a server reply, and the counter
        // then shows 0 lines against 40.
        emit probe.http()->onSuccess(json("{\"lines\":40}"));
        QCOMPARE(probe.linesGoal(), 40);
        QCOMPARE(ui->linesLabel->text(), QStringLiteral("0/40"));
    } else if (connection == "gameEnded") {
        emit probe.board()->gameEnded();
        QCOMPARE(ui->statusLabel->text(), QString::fromUtf8("Игра окончена!"));
    } else if (connection == "serverReachable") {
        emit probe.board()->serverReachable(false);
        QCOMPARE(ui->statusLabel->text(), QString::fromUtf8("Нет связи!"));
    } else if (connection == "figureBelow") {
        // With the server unreachable, the landing rewrites a stale status with the out-of-reach
        // one.
        emit probe.board()->serverReachable(false);
        ui->statusLabel->setText("stale");
        emit probe.board()->figureBelow();
        QCOMPARE(ui->statusLabel->text(), QString::fromUtf8("Нет связи!"));
    } else if (connection == "onFailure") {
        // A failed goal request starts the retry timer.
        emit probe.http()->onFailure(QNetworkReply::ConnectionRefusedError);
        QVERIFY(probe.lineGoalTimer()->isActive());
    } else if (connection == "lineGoalTimer") {
        // The timer is single-shot and emitting timeout by hand does not stop it, so its being
        // inactive afterwards shows that the slot stopped it.
        probe.lineGoalTimer()->start(1000);
        QVERIFY(QMetaObject::invokeMethod(probe.lineGoalTimer(), "timeout"));
        QVERIFY(!probe.lineGoalTimer()->isActive());
    } else {
        QFAIL("unknown row");
    }
}

// Only the four arrows reach the board through keyPressed; every other key sent to the window is
// dropped.
void TestMainWindow::keys_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("fromEntryField");
    QTest::addColumn<bool>("reachesScene");

    QTest::newRow("Left") << int(Qt::Key_Left) << false << true;
    QTest::newRow("Up") << int(Qt::Key_Up) << false << true;
    QTest::newRow("Right") << int(Qt::Key_Right) << false << true;
    QTest::newRow("Down") << int(Qt::Key_Down) << false << true;
    QTest::newRow("Space") << int(Qt::Key_Space) << false << false;
    QTest::newRow("A") << int(Qt::Key_A) << false << false;
    QTest::newRow("Tab") << int(Qt::Key_Tab) << false << false;
    QTest::newRow("Home") << int(Qt::Key_Home) << false << false;
    QTest::newRow("PageDown") << int(Qt::Key_PageDown) << false << false;
    QTest::newRow("F1") << int(Qt::Key_F1) << false << false;
    QTest::newRow("Delete") << int(Qt::Key_Delete) << false << false;
    // The entry field keeps Left and Right for its cursor and passes Up and Down on.
    QTest::newRow("Up in the field") << int(Qt::Key_Up) << true << true;
    QTest::newRow("Down in the field") << int(Qt::Key_Down) << true << true;
    QTest::newRow("Left in the field") << int(Qt::Key_Left) << true << false;
    QTest::newRow("Right in the field") << int(Qt::Key_Right) << true << false;
}

void TestMainWindow::keys()
{
    QFETCH(int, key);
    QFETCH(bool, fromEntryField);
    QFETCH(bool, reachesScene);

    MainWindow window;
    WindowProbe probe(window);
    Ui::MainWindow *ui = probe.ui();
    ui->statusLabel->setText("kept");
    ui->answerLineEdit->setText("abc");
    QSignalSpy keyPressed(&window, SIGNAL(keyPressed(int)));

    // keyClick delivers straight to the widget, so neither the window nor the field needs to be
    // shown or focused.
    QWidget *target = fromEntryField ? static_cast<QWidget *>(ui->answerLineEdit) : &window;
    QTest::keyClick(target, Qt::Key(key));

    QCOMPARE(keyPressed.count(), reachesScene ? 1 : 0);
    if (reachesScene)
        QCOMPARE(keyPressed.at(0).at(0).toInt(), key);
    QVERIFY(window.isHidden() == true); // never shown, and no key showed it
    // No key changes the status or the line count: a key does nothing beyond the signal.
    QCOMPARE(ui->statusLabel->text(), QStringLiteral("kept"));
    QCOMPARE(probe.board()->getLines(), 0);
}

// Escape hides the window and is not passed on to the board; the separate exit test checks how the
// process ends.
void TestMainWindow::escapeClosesTheWindowAndEndsTheRun()
{
    MainWindow window;
    QVERIFY(showOnScreen(window));
    QSignalSpy keyPressed(&window, SIGNAL(keyPressed(int)));

    QTest::keyClick(&window, Qt::Key_Escape);
    QVERIFY(!window.isVisible());
    QCOMPARE(keyPressed.count(), 0);
}

void TestMainWindow::counterShowsLinesAgainstTheGoal_data()
{
    QTest::addColumn<int>("goal");
    QTest::addColumn<int>("lines");
    QTest::addColumn<QString>("text");

    // A goal of -1 means no goal reply is sent; a goal of 0 still shows "2/0", so 0 counts as a
    // goal, not as none.
    QTest::newRow("no goal yet") << -1 << 3 << "3";
    QTest::newRow("no goal, none removed") << -1 << 0 << "0";
    QTest::newRow("goal") << 40 << 3 << "3/40";
    QTest::newRow("goal reached") << 40 << 41 << "41/40";
    QTest::newRow("goal of zero") << 0 << 2 << "2/0";
}

void TestMainWindow::counterShowsLinesAgainstTheGoal()
{
    QFETCH(int, goal);
    QFETCH(int, lines);
    QFETCH(QString, text);

    MainWindow window;
    WindowProbe probe(window);
    if (goal >= 0)
        emit probe.http()->onSuccess(QJsonDocument(QJsonObject{{"lines", goal}}));
    emit probe.board()->updateLines(lines);
    QCOMPARE(probe.ui()->linesLabel->text(), text);
}

void TestMainWindow::lineGoalReply_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("goal");

    QTest::newRow("whole number") << QByteArray("{\"lines\":40}") << 40;
    // 40.0 is a double without a fraction, so it counts as 40.
    QTest::newRow("written with a fraction of zero") << QByteArray("{\"lines\":40.0}") << 40;
    QTest::newRow("other members ignored")
        << QByteArray("{\"status\":0,\"lines\":12,\"x\":[1]}") << 12;
    // A missing, fractional, string, null or out-of-range value, and an array in place of an
    // object, all give a goal of 0 instead of leaving it unknown.
    QTest::newRow("missing") << QByteArray("{}") << 0;
    QTest::newRow("fractional") << QByteArray("{\"lines\":2.5}") << 0;
    QTest::newRow("string") << QByteArray("{\"lines\":\"40\"}") << 0;
    QTest::newRow("null") << QByteArray("{\"lines\":null}") << 0;
    // 1e12 is beyond the range of int.
    QTest::newRow("beyond int") << QByteArray("{\"lines\":1e12}") << 0;
    QTest::newRow("array") << QByteArray("[{\"lines\":40}]") << 0;
}

void TestMainWindow::lineGoalReply()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, goal);

    MainWindow window;
    WindowProbe probe(window);
    BoardProbe board(*probe.board());
    // Two removed lines, so that the counter shows the board's count against the goal.
    board.setRows({"IIIIIIIIII", "IIIIIIIIII"});
    probe.board()->addPiece(Piece::O);
    board.land();
    QCOMPARE(probe.board()->getLines(), 2);
    // No goal is known yet, so the count shows alone.
    QCOMPARE(probe.ui()->linesLabel->text(), QStringLiteral("2"));

    const QJsonDocument doc = json(reply);
    QVERIFY(!doc.isNull());
    emit probe.http()->onSuccess(doc);
    QCOMPARE(probe.linesGoal(), goal);
    // Every row ends with a goal, so a rejected value shows as "2/0".
    QCOMPARE(probe.ui()->linesLabel->text(), QStringLiteral("2/%1").arg(goal));
}

void TestMainWindow::fixedPieceGivesFocusToTheEntryField()
{
    MainWindow window;
    QVERIFY(showOnScreen(window));
    QVERIFY(QTest::qWaitForWindowActive(&window));
    WindowProbe probe(window);
    // Focus is moved away first, so the check below shows that the landing moved it.
    probe.ui()->centralWidget->setFocus();
    QCOMPARE(QApplication::focusWidget(), probe.ui()->centralWidget);

    probe.board()->addPiece(Piece::S);
    BoardProbe(*probe.board()).land();
    QCOMPARE(QApplication::focusWidget(), probe.ui()->answerLineEdit);
}

// Restart clears the field, the status text (keeping its palette), the counter, the accepted list
// and the falling piece, but keeps the wrong count, the block with its running timer, and the
// known goal, so restarting does not lift a block.
void TestMainWindow::restartClearsTheFormAndKeepsTheBlock()
{
    MainWindow window;
    WindowProbe probe(window);
    Ui::MainWindow *ui = probe.ui();
    emit probe.http()->onSuccess(json("{\"lines\":40}"));
    ui->answerLineEdit->setText("abc");
    ui->statusLabel->setText("status");
    const QPalette statusPalette = ui->statusLabel->palette();
    ui->linesLabel->setText("5/40");
    ui->correctAnswersListWidget->addItems({"one", "two"});
    probe.board()->addPiece(Piece::I);
    probe.wrongAnswers() = 3;
    probe.answersBlocked() = true;
    probe.blockTimer()->start(10000);
    QSignalSpy restart(&window, SIGNAL(restartGame()));

    ui->restartButton->click();

    QCOMPARE(restart.count(), 1);
    QCOMPARE(ui->answerLineEdit->text(), QString());
    QCOMPARE(ui->statusLabel->text(), QString());
    QCOMPARE(ui->statusLabel->palette(), statusPalette);
    // The counter shows the bare "0" although the goal is still 40.
    QCOMPARE(ui->linesLabel->text(), QStringLiteral("0"));
    QCOMPARE(ui->correctAnswersListWidget->count(), 0);
    QVERIFY(!probe.board()->hasCurrentPiece());
    QCOMPARE(probe.wrongAnswers(), 3);
    QVERIFY(probe.answersBlocked());
    QVERIFY(probe.blockTimer()->isActive());
    QCOMPARE(probe.linesGoal(), 40);
}

void TestMainWindow::goalIsRequestedAtStartAndAfterRestart()
{
    // The client must accept the local server's certificate; the server speaks only TLS 1.2 on the
    // game's own port, so the test fails if another process holds that port.
    testsupport::trustTestCa();
    TlsServer server(TlsServer::Protocol::Tls12Only, protocol::serverPort);
    QVERIFY2(server.isListening(), "port 8443 is taken");
    int goal = 40;
    // Each request gets the next goal, 40 then 41, so the counter shows which reply it came from.
    server.setResponder([&goal](const testsupport::ReceivedRequest &) {
        return ScriptedReply{200, QByteArray("{\"lines\":") + QByteArray::number(goal++) + "}",
                             "application/json"};
    });

    MainWindow window;
    WindowProbe probe(window);
    // The window asks for the goal when it is built, without being shown.
    QVERIFY(server.waitForRequests(1));
    QTRY_COMPARE(probe.ui()->linesLabel->text(), QStringLiteral("0/40"));

    probe.ui()->restartButton->click();
    QVERIFY(server.waitForRequests(2));
    QTRY_COMPARE(probe.ui()->linesLabel->text(), QStringLiteral("0/41"));

    // Both requests are GET on the base path plus "lines", over TLS 1.2.
    for (const auto &request : server.requests()) {
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.target, QByteArray("/velmora_brickfall/lines"));
        QCOMPARE(request.tlsVersion, QByteArray("TLSv1.2"));
    }
}

void TestMainWindow::goalIsAskedAgainUntilKnown()
{
    testsupport::trustTestCa();
    MainWindow window;
    WindowProbe probe(window);
    QTimer *timer = probe.lineGoalTimer();
    const QString outOfReach = QString::fromUtf8("Нет связи!");

    // Nothing listens on the game's port: the goal is asked for again, one second later, then
    // two. Time is driven by calling the timer's slot.
    QTRY_VERIFY_WITH_TIMEOUT(timer->isActive(), 10000);
    QVERIFY(timer->isSingleShot());
    QCOMPARE(timer->interval(), 1000);
    QCOMPARE(probe.ui()->statusLabel->text(), outOfReach);
    // Asking again sends a new request and leaves the timer stopped until that request fails.
    QVERIFY(QMetaObject::invokeMethod(&window, "askLineGoal"));
    QVERIFY(!timer->isActive());
    QTRY_VERIFY_WITH_TIMEOUT(timer->isActive(), 10000);
    // The second failure doubles the wait from 1000 to 2000 ms.
    QCOMPARE(timer->interval(), 2000);

    {
        // The server lives only in this block, so the port is free again for the restart below.
        TlsServer server(TlsServer::Protocol::Tls12Only, protocol::serverPort);
        QVERIFY2(server.isListening(), "port 8443 is taken");
        server.setReply(ScriptedReply{200, "{\"lines\":40}", "application/json"});
        QVERIFY(QMetaObject::invokeMethod(&window, "askLineGoal"));
        QTRY_COMPARE_WITH_TIMEOUT(probe.ui()->linesLabel->text(), QStringLiteral("0/40"), 10000);
        QVERIFY(!timer->isActive());
        // A successful reply also clears the out-of-reach status.
        QCOMPARE(probe.ui()->statusLabel->text(), QString());
    }

    // Once known, a goal that fails to come after a restart is not asked for again.
    probe.ui()->restartButton->click();
    QTRY_COMPARE_WITH_TIMEOUT(probe.ui()->statusLabel->text(), outOfReach, 10000);
    QVERIFY(!timer->isActive());
    // The goal from the earlier reply is kept.
    QCOMPARE(probe.linesGoal(), 40);
}

void TestMainWindow::outOfReachIsSaid_data()
{
    QTest::addColumn<QString>("when");
    QTest::addColumn<QString>("status");

    const QString outOfReach = QString::fromUtf8("Нет связи!");
    QTest::newRow("nothing said yet") << "nothing" << outOfReach;
    // What the player was just told stays; the news waits for the piece to land.
    QTest::newRow("after a wrong code") << "wrong code" << QString::fromUtf8("Код неверный!");
    QTest::newRow("the piece lands") << "landing" << outOfReach;
    QTest::newRow("restart") << "restart" << outOfReach;
    QTest::newRow("block ends") << "block ends" << outOfReach;
    QTest::newRow("game over") << "game over" << QString::fromUtf8("Игра окончена!");
    QTest::newRow("the server answers again") << "answer" << QString();
    QTest::newRow("the server answers, a code was said")
        << "answer after code" << QString::fromUtf8("Код верный!");
}

void TestMainWindow::outOfReachIsSaid()
{
    QFETCH(QString, when);
    QFETCH(QString, status);

    MainWindow window;
    WindowProbe probe(window);
    BoardProbe board(*probe.board());
    Ui::MainWindow *ui = probe.ui();
    // A right code, used to get a piece that can land.
    const QString code = shortCode(Piece::O);

    // A wrong code first, so the status reads wrong when the server becomes unreachable.
    if (when == "wrong code") {
        ui->answerLineEdit->setText(QStringLiteral("sentinel-not-a-code"));
        ui->enterAnswerButton->click();
    } else if (when == "game over") {
        // Every row from 2 to the bottom holds nine squares and a gap, so no row completes and the
        // landing ends the game.
        QStringList rows;
        for (int r = 2; r < GameBoard::Rows; ++r)
            rows << QStringLiteral("#########.");
        board.setRows(rows);
    }
    // Reported after the setup, so each row shows what becomes of the news at one later event.
    emit probe.board()->serverReachable(false);
    if (when == "landing" || when == "game over") {
        ui->answerLineEdit->setText(code);
        ui->enterAnswerButton->click();
        // The accepted status replaces the news; the landing then brings it back, or shows game
        // over, which takes its place.
        QCOMPARE(ui->statusLabel->text(), QString::fromUtf8("Код верный!"));
        board.land();
    } else if (when == "restart") {
        ui->statusLabel->setText("stale");
        ui->restartButton->click();
    } else if (when == "block ends") {
        ui->statusLabel->setText(QString::fromUtf8("Слишком часто!"));
        QVERIFY(QMetaObject::invokeMethod(probe.blockTimer(), "timeout"));
    } else if (when == "answer") {
        emit probe.board()->serverReachable(true);
    } else if (when == "answer after code") {
        ui->answerLineEdit->setText(code);
        ui->enterAnswerButton->click();
        emit probe.board()->serverReachable(true);
    }

    QCOMPARE(ui->statusLabel->text(), status);
    // The out-of-reach news is red and fits within the label's minimum width less 2 px.
    if (status == QString::fromUtf8("Нет связи!")) {
        QCOMPARE(ui->statusLabel->palette().color(QPalette::WindowText), QColor(255, 0, 0));
        // Within the label's room, so that the column keeps its width.
        QVERIFY(ui->statusLabel->fontMetrics().horizontalAdvance(status) <=
                ui->statusLabel->minimumWidth() - 2);
    }
}

void TestMainWindow::winShowsTheAnswerInAMessageBox()
{
    MainWindow window;
    WindowProbe probe(window);
    const QString answer = QString::fromUtf8("ключ-42 abc");
    testsupport::allowWarning(QRegularExpression("does not support propagateSizeHints"));
    // The emit returns only once the poll timer has closed the box, so the win slot shows the box
    // modally.
    const SeenBox box = closeModalBox([&] { emit probe.board()->win(answer); });
    QVERIFY(box.seen);
    QCOMPARE(box.text, QString::fromUtf8("Бей в движок: ") + answer);
    QCOMPARE(box.styleSheet,
             QStringLiteral("QLabel{min-width: 300px; min-height:50px; font-size:14px;}"));
    QCOMPARE(box.icon, QMessageBox::NoIcon);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box.parent, nullptr);
    // No modal widget is left open afterwards.
    QVERIFY(!QApplication::activeModalWidget());
}

void TestMainWindow::winBoxShowsTheWholeTextWrapped_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("shown"); // what follows the prefix; empty: the answer itself

    QTest::newRow("the event's win text") << builtEvent().winText << QString();
    QTest::newRow("short") << QStringLiteral("ok") << QString();
    QTest::newRow("several lines") << QStringLiteral("one\ntwo\nthree") << QString();
    QTest::newRow("markup is text") << QStringLiteral("<b>bold</b> <img src=\"x\">") << QString();
    // Repeated words up to at least 480 characters, still under the cut of 500, so the sentence is
    // shown whole.
    QString sentence;
    while (sentence.size() < 480)
        sentence += QString::fromUtf8("победа близка ");
    QTest::newRow("long sentence") << sentence << QString();

    // Megabytes from a hostile server: the first 500 characters are shown.
    QString words;
    while (words.size() < 2000000)
        words += QStringLiteral("word ");
    QTest::newRow("2 MB of words") << words << words.left(500) + QChar(0x2026);
    // A hundred five-character lines: only the first 20 are kept, 5 * 20 - 1 = 99 characters
    // without the last newline, then the ellipsis.
    QString lines = QStringLiteral("line\n").repeated(100);
    QTest::newRow("a hundred lines") << lines << lines.left(5 * 20 - 1) + QChar(0x2026);
    // A run without a space is broken where the line ends, and copied as it was sent.
    QTest::newRow("2 MB without a space")
        << QString(2000000, QLatin1Char('x')) << QString(500, QLatin1Char('x')) + QChar(0x2026);
    // Under 500 characters, so all of it is shown, the run of 300 broken to fit.
    QTest::newRow("a claim after a long run")
        << QString(300, QLatin1Char('y')) + " K7M4PX9A" << QString();
    // A character outside the basic plane is never split at the cut.
    QTest::newRow("cut before a surrogate pair")
        << QString(499, QLatin1Char(' ')) + QString::fromUtf8("\xF0\x9F\x8E\x89") + "tail"
        << QString(499, QLatin1Char(' ')) + QChar(0x2026);

    // Characters that would change how the rest reads, or hide, are shown written out and do
    // nothing; ordinary text stays as it is.
    QTest::newRow("right-to-left override")
        << QString::fromUtf8("\u202Eevil K7M4PX9A") << QStringLiteral("<U+202E>evil K7M4PX9A");
    QTest::newRow("embeddings and isolates")
        << QString::fromUtf8(
               "\u202Aa\u202C\u202Bb\u202C\u202Dc\u2066d\u2067e\u2068f\u2069\u200Eg\u200F")
        << QStringLiteral("<U+202A>a<U+202C><U+202B>b<U+202C><U+202D>c<U+2066>d<U+2067>e<U+2068>f"
                          "<U+2069><U+200E>g<U+200F>");
    QTest::newRow("zero-width characters")
        << QString::fromUtf8("a\u200Bb\u200Cc\u200Dd\u2060e\uFEFFf\u00ADg")
        << QStringLiteral("a<U+200B>b<U+200C>c<U+200D>d<U+2060>e<U+FEFF>f<U+00AD>g");
    // Tab, carriage return, escape, the C1 controls and the final NUL are all written out as well.
    QTest::newRow("C0 and C1 controls")
        << QString::fromUtf8("a\tb\rc\x1b[31md\u0085e\u009Bf") + QChar(0)
        << QStringLiteral("a<U+0009>b<U+000D>c<U+001B>[31md<U+0085>e<U+009B>f<U+0000>");
    QTest::newRow("line and paragraph separators")
        << QString::fromUtf8("a\u2028b\u2029c") << QStringLiteral("a<U+2028>b<U+2029>c");
    // Written with its full code point, not as two surrogates.
    QTest::newRow("a tag character beyond the basic plane")
        << QString::fromUtf8("a\U000E0041b") << QStringLiteral("a<U+E0041>b");
    // An unpaired surrogate is written out, not dropped.
    QTest::newRow("a lone surrogate")
        << QString(QChar(0xD800)) + "x" << QStringLiteral("<U+D800>x");
    // A combining accent and an emoji are neither controls nor hidden, so they stay.
    QTest::newRow("Cyrillic, accents and an emoji stay")
        << QString::fromUtf8("Победа, ёжик! Cafe\u0301 \U0001F389") << QString();
}

void TestMainWindow::winBoxShowsTheWholeTextWrapped()
{
    QFETCH(QString, answer);
    QFETCH(QString, shown);
    // An empty expectation means the answer is shown unchanged.
    if (shown.isEmpty())
        shown = answer;

    MainWindow window;
    WindowProbe probe(window);
    testsupport::allowWarning(QRegularExpression("does not support propagateSizeHints"));
    const SeenBox box = closeModalBox([&] { emit probe.board()->win(answer); });
    QVERIFY(box.seen);
    QCOMPARE(box.text, QString::fromUtf8("Бей в движок: ") + shown);
    // All of the shown text fits in the box's label after wrapping.
    QVERIFY(box.textFits);
    QCOMPARE(box.format, Qt::PlainText);
}

// Rows set state directly and show which refusal comes first: an empty field, then an active
// block, then a count that has reached five, then a falling piece.
void TestMainWindow::codeEntryRefusesEarly_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("wrongAnswers");
    QTest::addColumn<bool>("blocked");
    QTest::addColumn<bool>("piece");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("fieldAfter");
    QTest::addColumn<bool>("blockedAfter");
    QTest::addColumn<bool>("timerStarted");
    QTest::addColumn<int>("key"); // 0: a click on the button

    const QString tooOften = QString::fromUtf8("Слишком часто!");
    QTest::newRow("empty") << "" << 0 << false << true << ""
                           << "" << false << false << int(Qt::Key_Return);
    QTest::newRow("empty while blocked") << "" << 5 << true << false << ""
                                         << "" << true << false << int(Qt::Key_Enter);
    QTest::newRow("blocked") << "code" << 5 << true << false << tooOften << "" << true << false
                             << 0;
    QTest::newRow("fifth wrong code seen: block begins")
        << "code" << 5 << false << false << tooOften << "" << true << true << int(Qt::Key_Return);
    QTest::newRow("block before the piece check")
        << "code" << 6 << false << true << tooOften << "" << true << true << int(Qt::Key_Enter);
    QTest::newRow("piece falling")
        << "code" << 4 << false << true << QString::fromUtf8("Опусти вниз!") << "code" << false
        << false << 0;
    QTest::newRow("spaces are not empty")
        << "   " << 0 << false << true << QString::fromUtf8("Опусти вниз!") << "   " << false
        << false << int(Qt::Key_Return);
}

void TestMainWindow::codeEntryRefusesEarly()
{
    QFETCH(QString, text);
    QFETCH(int, wrongAnswers);
    QFETCH(bool, blocked);
    QFETCH(bool, piece);
    QFETCH(QString, status);
    QFETCH(QString, fieldAfter);
    QFETCH(bool, blockedAfter);
    QFETCH(bool, timerStarted);
    QFETCH(int, key);

    MainWindow window;
    WindowProbe probe(window);
    Ui::MainWindow *ui = probe.ui();
    ui->statusLabel->setText("stale");
    const QColor staleColour = ui->statusLabel->palette().color(QPalette::WindowText);
    ui->answerLineEdit->setText(text);
    probe.wrongAnswers() = wrongAnswers;
    probe.answersBlocked() = blocked;
    if (piece)
        probe.board()->addPiece(Piece::Z);

    // A key of 0 clicks the button; any other key goes to the field.
    if (key == 0)
        ui->enterAnswerButton->click();
    else
        QTest::keyClick(ui->answerLineEdit, Qt::Key(key));

    QCOMPARE(ui->statusLabel->text(), status);
    QCOMPARE(ui->answerLineEdit->text(), fieldAfter);
    QCOMPARE(probe.answersBlocked(), blockedAfter);
    // A refusal never changes the wrong count.
    QCOMPARE(probe.wrongAnswers(), wrongAnswers);
    QCOMPARE(probe.blockTimer()->isActive(), timerStarted);
    if (timerStarted) {
        QVERIFY(probe.blockTimer()->isSingleShot());
        QCOMPARE(probe.blockTimer()->interval(), 10000);
    }
    const QPalette palette = ui->statusLabel->palette();
    // An empty status keeps the colour the stale text had; any refusal text is white in every
    // palette group.
    if (status.isEmpty())
        QCOMPARE(palette.color(QPalette::WindowText), staleColour);
    else
        for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            QCOMPARE(palette.color(group, QPalette::WindowText), QColor(Qt::white));
}

void TestMainWindow::blockEndsOnTimeout()
{
    MainWindow window;
    WindowProbe probe(window);
    QVERIFY(probe.blockTimer()->isSingleShot());
    QVERIFY(!probe.blockTimer()->isActive());
    probe.wrongAnswers() = 5;
    probe.ui()->answerLineEdit->setText("code");
    probe.ui()->enterAnswerButton->click();
    QVERIFY(probe.answersBlocked());
    // Just started, nearly all of the ten seconds are left.
    QVERIFY(probe.blockTimer()->remainingTime() > 9000);
    // Stands for most of the block having passed; a refused submission during the block must
    // not start its ten seconds again.
    probe.blockTimer()->start(3000);
    probe.ui()->answerLineEdit->setText("code");
    probe.ui()->enterAnswerButton->click();
    QVERIFY(probe.answersBlocked());
    QVERIFY(probe.blockTimer()->remainingTime() < 5000);

    QVERIFY(QMetaObject::invokeMethod(probe.blockTimer(), "timeout"));
    QCOMPARE(probe.wrongAnswers(), 0);
    QVERIFY(!probe.answersBlocked());
    // The timeout clears the count, lifts the block and empties the status.
    QCOMPARE(probe.ui()->statusLabel->text(), QString());
}

void TestMainWindow::gameOverIsShownAndRefusesCodes()
{
    MainWindow window;
    WindowProbe probe(window);
    BoardProbe board(*probe.board());
    Ui::MainWindow *ui = probe.ui();
    // Two event codes, the second kept for after game over.
    const QString first = builtEvent().codes.at(0).code;
    const QString second = builtEvent().codes.at(1).code;
    // Full up to row 2 (no row complete): the next piece cannot move and tops the well out.
    QStringList rows;
    for (int r = 2; r < GameBoard::Rows; ++r)
        rows << QStringLiteral("#########.");
    board.setRows(rows);
    const QString gameOver = QString::fromUtf8("Игра окончена!");

    ui->answerLineEdit->setText(first);
    ui->enterAnswerButton->click();
    QCOMPARE(ui->statusLabel->text(), QString::fromUtf8("Код верный!"));
    board.land();
    QVERIFY(board.gameOver());
    QCOMPARE(ui->statusLabel->text(), gameOver);
    // Game over is shown in red.
    QCOMPARE(ui->statusLabel->palette().color(QPalette::WindowText), QColor(255, 0, 0));

    // No piece that could never move: the code is neither examined nor counted, and stays.
    ui->answerLineEdit->setText(second);
    ui->enterAnswerButton->click();
    QCOMPARE(ui->statusLabel->text(), gameOver);
    QVERIFY(!probe.board()->hasCurrentPiece());
    // Only the first code was accepted; the second was not examined.
    QCOMPARE(board.answers(), QStringList{first});
    QCOMPARE(ui->correctAnswersListWidget->count(), 1);
    QCOMPARE(ui->answerLineEdit->text(), second);
    QCOMPARE(probe.wrongAnswers(), 0);

    // Restart clears game over, and the second code is then accepted and brings a piece.
    ui->restartButton->click();
    QCOMPARE(ui->statusLabel->text(), QString());
    ui->answerLineEdit->setText(second);
    ui->enterAnswerButton->click();
    QCOMPARE(ui->statusLabel->text(), QString::fromUtf8("Код верный!"));
    QVERIFY(probe.board()->hasCurrentPiece());
}

void TestMainWindow::codeFieldHasTheFocusWhenTheWindowOpens()
{
    MainWindow window;
    WindowProbe probe(window);
    QVERIFY(showOnScreen(window));
    QVERIFY(QTest::qWaitForWindowActive(&window));
    // The code field has focus as soon as the window is active, without being clicked.
    QCOMPARE(QApplication::focusWidget(), probe.ui()->answerLineEdit);
}

void TestMainWindow::acceptedCodesListFollowsTheNewest()
{
    MainWindow window;
    WindowProbe probe(window);
    Ui::MainWindow *ui = probe.ui();
    QVERIFY(showOnScreen(window));
    QListWidget *list = ui->correctAnswersListWidget;
    // Forty items push the list past its view, so the new code has to be scrolled to.
    for (int i = 0; i < 40; ++i)
        list->addItem(QStringLiteral("earlier %1").arg(i));

    ui->answerLineEdit->setText(builtEvent().codes.at(0).code);
    ui->enterAnswerButton->click();
    QCOMPARE(list->count(), 41);
    QListWidgetItem *newest = list->item(40);
    QCOMPARE(newest->text(), builtEvent().codes.at(0).code);
    // The newest item lies wholly inside the visible part of the list.
    QVERIFY(list->viewport()->rect().contains(list->visualItemRect(newest)));
}

void TestMainWindow::boardFollowsTheViewSize()
{
    MainWindow window;
    WindowProbe probe(window);
    QVERIFY(showOnScreen(window));
    QGraphicsView *view = probe.ui()->gvBoard;
    const QRectF scene = probe.board()->sceneRect();
    // The whole scene is in view, and it fills the view in one direction (up to the margin
    // of 2 px that fitting leaves on each side).
    const QRectF shown = view->mapToScene(view->viewport()->rect()).boundingRect();
    // Inset by 1 px on each side to allow for rounding at the edges.
    QVERIFY(shown.contains(scene.adjusted(1, 1, -1, -1)));
    const qreal scale = view->transform().m11();
    QCOMPARE(view->transform().m22(), scale);
    // 6 px covers the 2 px margins on both sides plus rounding.
    QVERIFY(qAbs(scene.height() * scale - view->viewport()->height()) <= 6 ||
            qAbs(scene.width() * scale - view->viewport()->width()) <= 6);
}

// The view paints the backdrop itself; every pixel must be what a plain view with the form's
// style sheet paints for the same scene: squares in the well and a piece between two rows.
void TestMainWindow::wellLooksAsWithTheStyleSheetBackground()
{
    MainWindow window;
    WindowProbe probe(window);
    BoardProbe board(*probe.board());
    // Two rows of squares at the bottom of the well, for the pixel check to cover.
    board.setRows({"ZZ..OO...J", "SSITTTLLLJ"});
    emit window.addPiece(Piece::L);
    // Seven ticks leave the L piece between two rows, as the comment above the test asks.
    for (int i = 0; i < 7; ++i)
        board.tick();
    QVERIFY(showOnScreen(window));
    QGraphicsView *view = probe.ui()->gvBoard;

    // Grabbed from the widget itself once the window is on screen.
    compareWithPlainView(*view, [view] { return view->grab().toImage(); });
}

void TestMainWindow::fallingPieceLeavesTheWellAsAFreshDrawing_data()
{
    QTest::addColumn<int>("shape");
    QTest::addColumn<int>("ticks");
    QTest::addColumn<QString>("keys");
    // Between rows, on a row, a turned piece and one moved sideways, next to the well's squares.
    QTest::newRow("L, between rows") << 5 << 7 << QString();
    QTest::newRow("I, on a row") << 2 << 30 << QString();
    QTest::newRow("T, turned, low") << 3 << 220 << QStringLiteral("U");
    QTest::newRow("Z, slid left, low") << 0 << 200 << QStringLiteral("LLL");
}

// The well is repainted tick by tick in small parts; what the window shows must be what a plain
// view with the form's style sheet paints at once for the same scene: no trail, no stale backdrop.
void TestMainWindow::fallingPieceLeavesTheWellAsAFreshDrawing()
{
    QFETCH(int, shape);
    QFETCH(int, ticks);
    QFETCH(QString, keys);

    MainWindow window;
    WindowProbe probe(window);
    BoardProbe board(*probe.board());
    board.setRows({"ZZ..OO...J", "SSITTTLLLJ"});
    QVERIFY(showOnScreen(window));
    QGraphicsView *view = probe.ui()->gvBoard;
    QWindow *handle = window.windowHandle();
    QVERIFY(handle);

    // Each step must reach the screen before the next one: the window paints from a timer of
    // its own after the scene has reported the change.
    PaintCounter painted(view->viewport());
    // Runs a step, then waits up to five seconds for at least one paint of the viewport, and says
    // whether one came.
    auto paintedAfter = [&painted](const std::function<void()> &step) {
        const int before = painted.count;
        step();
        QElapsedTimer clock;
        clock.start();
        while (painted.count == before && clock.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        return painted.count > before;
    };
    QVERIFY(paintedAfter([&] {
        emit window.addPiece(shape);
        // The test ticks itself, so that nothing moves between the last paint and the grab.
        board.timeLine()->stop();
    }));
    for (const QChar key : keys)
        QVERIFY(paintedAfter([&] { board.press(key); }));
    for (int i = 0; i < ticks; ++i)
        QVERIFY(paintedAfter([&] { board.tick(); }));

    // Captured from the screen at the view's place in the window, so the comparison sees what was
    // painted there, not a fresh render as grab() makes.
    const QPoint origin = view->mapTo(&window, QPoint(0, 0));
    const QImage shown =
        handle->screen()
            ->grabWindow(window.winId(), origin.x(), origin.y(), view->width(), view->height())
            .toImage();

    compareWithPlainView(*view, [&shown] { return shown; });
}

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
