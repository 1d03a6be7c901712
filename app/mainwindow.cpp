#include "app/mainwindow.h"
#include "app/ui_mainwindow.h"

#include "exchange/compiledevent.h"
#include "exchange/http.h"
#include "game/gameboard.h"
#include "protocol/protocol.h"

#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPalette>
#include <QTextLayout>
#include <QTimer>
#include <QtMath>

#include <cstdlib>
#include <functional>
#include <utility>

namespace {

constexpr int blockMilliseconds = 10000;
// Wrong codes that are still examined; the next submission starts the block.
constexpr int wrongAnswersAllowed = 4;
constexpr int noLinesGoal = -1;

const char linesPath[] = "lines";

const char tooOftenText[] = "Слишком часто!";
const char dropFirstText[] = "Опусти вниз!";
const char wrongText[] = "Код неверный!";
const char repeatedText[] = "Код уже был!";
const char acceptedText[] = "Код верный!";
const char gameOverText[] = "Игра окончена!";
const char outOfReachText[] = "Нет связи!";

const QColor wrongColour(255, 0, 0);
const QColor repeatedColour(173, 216, 230);
const QColor acceptedColour(135, 253, 5);
const QColor gameOverColour(255, 0, 0);
const QColor outOfReachColour(255, 0, 0);
const char winPrefix[] = "Бей в движок: ";
const char winStyleSheet[] = "QLabel{min-width: 300px; min-height:50px; font-size:14px;}";

// A real win text is a sentence or two; laying out megabytes from a hostile server froze the
// window for seconds, so only this much is shown.
constexpr int maxShownWinText = 500;
constexpr int maxShownWinLines = 20;
// The widest line the win text's label asks for; a longer text wraps.
constexpr int maxWinLineWidth = 480;

// Format and control characters (bidirectional overrides, embeddings and isolates, zero-width
// characters, C0 and C1 controls, line and paragraph separators, lone surrogates) would change
// how the rest of the text reads, or hide: each is written out as <U+202E> instead, visible and
// without effect, so that the box shows what copying it gives. Line breaks stay.
bool neutralised(uint code)
{
    switch (QChar::category(code)) {
    case QChar::Other_Control:
        return code != '\n';
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

QString shownWinText(const QString &text)
{
    int end = qMin(text.size(), maxShownWinText);
    int lines = 1;
    for (int i = 0; i < end; ++i)
        if (text.at(i) == QLatin1Char('\n') && ++lines > maxShownWinLines)
            end = i;
    // Never split a surrogate pair.
    if (end < text.size() && end > 0 && text.at(end).isLowSurrogate())
        --end;

    QString shown;
    for (int i = 0; i < end; ++i) {
        const bool pair =
            text.at(i).isHighSurrogate() && i + 1 < end && text.at(i + 1).isLowSurrogate();
        const uint code =
            pair ? QChar::surrogateToUcs4(text.at(i), text.at(i + 1)) : text.at(i).unicode();
        if (neutralised(code))
            shown += QStringLiteral("<U+%1>").arg(code, 4, 16, QLatin1Char('0')).toUpper();
        else
            shown += text.mid(i, pair ? 2 : 1);
        if (pair)
            ++i;
    }
    if (end < text.size())
        shown += QChar(0x2026);
    return shown;
}

// Lays `text` out in lines of at most `width`, broken between words, or anywhere in a run too
// long for a line; returns the size the lines take.
QSize layOutWrapped(QTextLayout *layout, qreal width)
{
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout->setTextOption(option);
    qreal height = 0;
    qreal widest = 0;
    layout->beginLayout();
    for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, height));
        height += line.height();
        widest = qMax(widest, line.naturalTextWidth());
    }
    layout->endLayout();
    return QSize(qCeil(widest), qCeil(height));
}

// Shows a plain text as it stands, wrapped by layOutWrapped. The message box's own label breaks
// lines only between words and cut a long run off; the run had zero-width spaces put into it,
// which copying the text then carried along.
class WrappingLabel : public QLabel
{
public:
    WrappingLabel(const QString &text, QWidget *parent) : QLabel(text, parent)
    {
        setTextFormat(Qt::PlainText);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    bool hasHeightForWidth() const override { return true; }

    int heightForWidth(int width) const override
    {
        QTextLayout layout(shownText(), font());
        return layOutWrapped(&layout, width - extra().width()).height() + extra().height();
    }

    QSize sizeHint() const override
    {
        QTextLayout layout(shownText(), font());
        const int width = qMin(layOutWrapped(&layout, QWIDGETSIZE_MAX).width(), maxWinLineWidth);
        return QSize(width + extra().width(), heightForWidth(width + extra().width()));
    }

    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        const QRect room = contentsRect();
        QTextLayout layout(shownText(), font());
        layOutWrapped(&layout, room.width());
        layout.draw(&painter, room.topLeft());
    }

private:
    // Line breaks as the text layout knows them; the label's own text keeps its characters.
    QString shownText() const
    {
        QString shown = text();
        return shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    }

    // What the frame and margins take around the text.
    QSize extra() const
    {
        const QMargins margins = contentsMargins();
        return QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
    }
};

// Runs `start` once from the event loop: at once for a window that is not shown, otherwise
// after the window's first paint. The first request loads the TLS library, which would
// otherwise hold up the first paint.
class AfterFirstPaint : public QObject
{
public:
    AfterFirstPaint(QWidget *window, std::function<void()> start)
        : QObject(window), window(window), start(std::move(start))
    {
        window->installEventFilter(this);
        QTimer::singleShot(0, this, [this] {
            if (!this->window->isVisible())
                run();
        });
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        // Queued, so that the paint and the rest of it finish first.
        if (event->type() == QEvent::Paint)
            QTimer::singleShot(0, this, [this] { run(); });
        return false;
    }

private:
    void run()
    {
        if (done)
            return;
        done = true;
        window->removeEventFilter(this);
        start();
        deleteLater();
    }

    QWidget *window;
    std::function<void()> start;
    bool done = false;
};

} // namespace

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent), ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    ui->centralWidget->setFocusPolicy(Qt::StrongFocus);

    board = new GameBoard;
    answersBlocked = false;
    wrongAnswers = 0;
    linesGoal = noLinesGoal;

    blockTimer = new QTimer;
    blockTimer->setSingleShot(true);
    lineGoalTimer = new QTimer;
    lineGoalTimer->setSingleShot(true);
    lineGoalFailures = 0;
    serverOutOfReach = false;

    ui->gvBoard->setRenderHint(QPainter::Antialiasing);
    ui->gvBoard->setScene(board);

    http = new Http(serverBaseUrl());

    connect(this, SIGNAL(restartGame()), board, SLOT(restartGame()));
    connect(this, SIGNAL(keyPressed(int)), board, SLOT(keyPressed(int)));
    connect(this, SIGNAL(addPiece(int)), board, SLOT(addPiece(int)));
    connect(board, SIGNAL(win(QString)), this, SLOT(win(QString)));
    connect(board, SIGNAL(figureBelow()), this, SLOT(focusToEditText()));
    connect(blockTimer, SIGNAL(timeout()), this, SLOT(timeout()));
    connect(board, SIGNAL(updateLines(int)), this, SLOT(updateLines(int)));
    connect(http, SIGNAL(onSuccess(QJsonDocument)), this, SLOT(onSuccess(QJsonDocument)));
    connect(board, SIGNAL(gameEnded()), this, SLOT(gameEnded()));
    connect(board, SIGNAL(serverReachable(bool)), this, SLOT(serverReachable(bool)));
    connect(board, SIGNAL(figureBelow()), this, SLOT(pieceLanded()));
    connect(http, SIGNAL(onFailure(int)), this, SLOT(lineGoalFailed(int)));
    connect(lineGoalTimer, SIGNAL(timeout()), this, SLOT(askLineGoal()));

    new AfterFirstPaint(this, [this] { askLineGoal(); });

    // A newcomer types a code first: the field takes the keys as soon as the window opens.
    ui->answerLineEdit->setFocus(Qt::OtherFocusReason);
}

MainWindow::~MainWindow()
{
    delete ui;
    delete blockTimer;
    delete lineGoalTimer;
    delete http;
    delete board;
}

void MainWindow::fitBoardInView()
{
    ui->gvBoard->fitInView(board->sceneRect(), Qt::KeepAspectRatio);
}

void MainWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    fitBoardInView();
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    fitBoardInView();
}

void MainWindow::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
        close();
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        on_enterAnswerButton_clicked();
        break;
    case Qt::Key_Left:
    case Qt::Key_Up:
    case Qt::Key_Right:
    case Qt::Key_Down:
        emit keyPressed(event->key());
        break;
    default:
        break;
    }
}

void MainWindow::showStatus(const QString &text, const QColor &colour)
{
    ui->statusLabel->setText(text);
    QPalette palette;
    palette.setBrush(QPalette::WindowText, QBrush(colour, Qt::SolidPattern));
    ui->statusLabel->setPalette(palette);
}

void MainWindow::on_enterAnswerButton_clicked()
{
    const QString code = ui->answerLineEdit->text();
    if (code.isEmpty()) {
        ui->statusLabel->setText(QString());
        return;
    }
    if (answersBlocked) {
        showStatus(QString::fromUtf8(tooOftenText), Qt::white);
        ui->answerLineEdit->setText(QString());
        return;
    }
    if (wrongAnswers > wrongAnswersAllowed) {
        answersBlocked = true;
        blockTimer->start(blockMilliseconds);
        showStatus(QString::fromUtf8(tooOftenText), Qt::white);
        ui->answerLineEdit->setText(QString());
        return;
    }
    // A piece added now could never move: the game stays over until it is restarted.
    if (board->isGameOver()) {
        gameEnded();
        return;
    }
    if (board->hasCurrentPiece()) {
        showStatus(QString::fromUtf8(dropFirstText), Qt::white);
        return;
    }
    switch (board->answer(code)) {
    case GameBoard::AnswerWrong:
        // The code stays in the field for correction.
        ++wrongAnswers;
        showStatus(QString::fromUtf8(wrongText), wrongColour);
        break;
    case GameBoard::AnswerRepeated:
        showStatus(QString::fromUtf8(repeatedText), repeatedColour);
        ui->answerLineEdit->setText(QString());
        break;
    case GameBoard::AnswerAccepted:
        ui->answerLineEdit->setText(QString());
        showStatus(QString::fromUtf8(acceptedText), acceptedColour);
        ui->correctAnswersListWidget->addItem(code);
        ui->correctAnswersListWidget->scrollToBottom();
        // The arrow keys must reach the window to steer the new piece.
        ui->answerLineEdit->clearFocus();
        ui->enterAnswerButton->clearFocus();
        break;
    }
}

void MainWindow::timeout()
{
    wrongAnswers = 0;
    answersBlocked = false;
    ui->statusLabel->setText(QString());
    sayIfOutOfReach();
}

void MainWindow::updateLines(int lines)
{
    if (linesGoal == noLinesGoal)
        ui->linesLabel->setText(QString::number(lines));
    else
        ui->linesLabel->setText(QString::number(lines) + QLatin1Char('/') +
                                QString::number(linesGoal));
}

void MainWindow::onSuccess(QJsonDocument doc)
{
    lineGoalFailures = 0;
    serverReachable(true);
    linesGoal = protocol::wholeNumber(doc.object().value(QLatin1String("lines")));
    updateLines(board->getLines());
}

void MainWindow::askLineGoal()
{
    lineGoalTimer->stop();
    http->get(QLatin1String(linesPath));
}

void MainWindow::lineGoalFailed(int failure)
{
    serverReachable(!Http::outOfReach(failure));
    if (linesGoal == noLinesGoal)
        lineGoalTimer->start(Http::retryPause(++lineGoalFailures));
}

void MainWindow::serverReachable(bool reachable)
{
    serverOutOfReach = !reachable;
    const QString text = ui->statusLabel->text();
    if (reachable && text == QString::fromUtf8(outOfReachText))
        ui->statusLabel->setText(QString());
    // Never in place of what the player was just told.
    else if (!reachable && text.isEmpty())
        sayIfOutOfReach();
}

void MainWindow::pieceLanded()
{
    // What was said of the piece's code is done with.
    sayIfOutOfReach();
}

void MainWindow::sayIfOutOfReach()
{
    if (serverOutOfReach)
        showStatus(QString::fromUtf8(outOfReachText), outOfReachColour);
}

void MainWindow::focusToEditText()
{
    ui->answerLineEdit->setFocus(Qt::OtherFocusReason);
}

void MainWindow::gameEnded()
{
    showStatus(QString::fromUtf8(gameOverText), gameOverColour);
}

void MainWindow::on_restartButton_clicked()
{
    ui->answerLineEdit->setText(QString());
    ui->statusLabel->setText(QString());
    ui->linesLabel->setText(QStringLiteral("0"));
    ui->correctAnswersListWidget->clear();
    emit restartGame();
    askLineGoal();
    sayIfOutOfReach();
}

void MainWindow::on_exitButton_clicked()
{
    // The form's own connection has already closed the window; the run ends here at once.
    // std::exit would run the library's static destructors while a network thread may still
    // be using them, which now and then crashed the exit.
    std::_Exit(EXIT_SUCCESS);
}

void MainWindow::win(QString answer)
{
    QMessageBox box;
    box.setStyleSheet(QLatin1String(winStyleSheet));
    // The text comes from the server: shown as it is, never as markup or links.
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromUtf8(winPrefix) + shownWinText(answer));
    // The box keeps its own label, hidden, for the text it copies with Ctrl+C on Windows.
    if (auto *label = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_label"))) {
        auto *shown = new WrappingLabel(label->text(), &box);
        delete box.layout()->replaceWidget(label, shown);
        label->hide();
    }
    box.exec();
}
