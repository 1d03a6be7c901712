/*
 * Checks that a freshly built MainWindow matches its static form: the window's own properties,
 * each central widget's size policy, font, focus, cursor and style sheet, its palette colours and
 * texts, and how the grid and vertical layouts order their items. Each slot constructs its own
 * MainWindow, so no state passes between slots. The data-driven slots pair a _data function, which
 * adds one row per object, with a test function that fetches that row and finds the object by its
 * object name. Other slots reach widgets through the Ui pointer that WindowProbe returns, and the
 * layout slot checks that both routes lead to the same objects.
 */
#include "app/mainwindow.h"
#include "tests/support/probes/windowprobe.h"
#include "tests/support/warningguard.h"

#include <QAction>
#include <QApplication>
#include <QGridLayout>
#include <QTest>

// The static form: every widget's properties, the layouts and the order of their items.
class TestMainWindowForm : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs initTestCase once before every other slot, so whatever failOnWarnings sets up is
    // in place before the first MainWindow is built.
    void initTestCase() { testsupport::failOnWarnings(); }

    void windowProperties();
    void widgetProperties_data();
    void widgetProperties();
    void palettes_data();
    void palettes();
    void texts_data();
    void texts();
    void layoutsHoldTheColumnBesideTheWell();
    void furtherWidgetProperties();
};

void TestMainWindowForm::windowProperties()
{
    MainWindow window;
    QCOMPARE(window.objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(window.size(), QSize(500, 589));
    QCOMPARE(window.minimumSize(), QSize(0, 0));
    // The window's maximum is an explicit 100000 each way, unlike the QWIDGETSIZE_MAX that most
    // widget rows below expect.
    QCOMPARE(window.maximumSize(), QSize(100000, 100000));
    QCOMPARE(window.cursor().shape(), Qt::CrossCursor);
    QCOMPARE(window.windowTitle(), QStringLiteral("Velmora Brickfall"));
    QCOMPARE(window.styleSheet(), QStringLiteral("background-color:black;"));

    // FindDirectChildrenOnly keeps only actions parented to the window itself. The result follows
    // the order of the window's children, so the expected name list also fixes the order in which
    // the actions were created.
    const QList<QAction *> actions =
        window.findChildren<QAction *>(QString(), Qt::FindDirectChildrenOnly);
    QStringList names;
    for (QAction *action : actions) {
        names << action->objectName();
        // No action has a shortcut or a widget showing it, which agrees with the menu bar having
        // no actions at the end of furtherWidgetProperties.
        QVERIFY(action->shortcut().isEmpty());
        QVERIFY(action->associatedWidgets().isEmpty());
    }
    QCOMPARE(names, QStringList({"actionStart", "actionQuit", "action"}));
}

void TestMainWindowForm::widgetProperties_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("className");
    // When hPolicy is -1, the test skips vPolicy and both stretch factors as well, so a row with
    // -1 here never has its vPolicy value read.
    QTest::addColumn<int>("hPolicy"); // -1: the class's default
    QTest::addColumn<int>("vPolicy");
    QTest::addColumn<QSize>("minimumSize");
    QTest::addColumn<QSize>("maximumSize");
    QTest::addColumn<int>("pointSize"); // -1: the application's default
    QTest::addColumn<int>("weight");
    QTest::addColumn<QString>("family"); // empty: the default of the widget's class
    QTest::addColumn<int>("focusPolicy");
    QTest::addColumn<int>("cursor");
    QTest::addColumn<QString>("styleSheet");

    // QWIDGETSIZE_MAX in both directions is Qt's unset maximum, so noMax means that no maximum
    // size was set.
    const QSize noMax(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    // The three style sheets differ only in their text-align clause, and plain has none.
    // styleSheet() is compared as an exact string, so spacing and the order of declarations must
    // match character for character.
    const QString left = "border-color: rgb(255, 255, 255);border: 1px solid #8f8f91;"
                         "text-align: left;";
    const QString centred = "border-color: rgb(255, 255, 255);border: 1px solid #8f8f91;"
                            "text-align: center;";
    const QString plain = "border-color: rgb(255, 255, 255);border: 1px solid #8f8f91;";
    // The policies are stored as plain ints so that a row can hold the -1 sentinel in the same
    // column.
    const int expanding = QSizePolicy::Expanding;
    const int fixed = QSizePolicy::Fixed;
    const int minimum = QSizePolicy::Minimum;
    // The window's cross-hair, shown by every widget without a cursor of its own.
    const int cross = Qt::CrossCursor;

    // The line edit and linesLabel give -1, so their size policies are not checked at all. Only
    // their sizes, fonts, focus, cursor and style are.
    QTest::newRow("answerLineEdit")
        << "answerLineEdit" << QByteArray("QLineEdit") << -1 << -1 << QSize(180, 40) << noMax << 12
        << 50 << "" << int(Qt::StrongFocus) << int(Qt::IBeamCursor) << left;
    QTest::newRow("enterAnswerButton")
        << "enterAnswerButton" << QByteArray("QPushButton") << expanding << fixed << QSize(180, 40)
        << noMax << 12 << 75 << "" << int(Qt::StrongFocus) << cross << centred;
    QTest::newRow("statusLabel") << "statusLabel" << QByteArray("QLabel") << expanding << fixed
                                 << QSize(180, 40) << noMax << 11 << 50 << "" << int(Qt::NoFocus)
                                 << cross << centred;
    QTest::newRow("linesLabel") << "linesLabel" << QByteArray("QLabel") << -1 << -1
                                << QSize(180, 40) << noMax << 20 << 75 << "" << int(Qt::NoFocus)
                                << cross << centred;
    QTest::newRow("correctAnswersLabel")
        << "correctAnswersLabel" << QByteArray("QLabel") << expanding << fixed << QSize(180, 20)
        << noMax << 12 << 50 << "" << int(Qt::NoFocus) << cross << "";
    // The list widget's minimum height is 0, so only its width of 180 is held, while its vertical
    // policy is Fixed.
    QTest::newRow("correctAnswersListWidget")
        << "correctAnswersListWidget" << QByteArray("QListWidget") << expanding << fixed
        << QSize(180, 0) << noMax << 10 << 50 << "" << int(Qt::StrongFocus) << cross << plain;
    // Only restartButton and exitButton cap the maximum height at 40, the same as their minimum,
    // which pins the height while the width can still grow. They are also the only rows that name
    // a font family and a cursor of their own apart from the line edit.
    QTest::newRow("restartButton")
        << "restartButton" << QByteArray("QPushButton") << minimum << minimum << QSize(180, 40)
        << QSize(QWIDGETSIZE_MAX, 40) << 12 << 75 << "Arial" << int(Qt::NoFocus)
        << int(Qt::PointingHandCursor) << centred;
    QTest::newRow("exitButton") << "exitButton" << QByteArray("QPushButton") << minimum << minimum
                                << QSize(180, 40) << QSize(QWIDGETSIZE_MAX, 40) << 12 << 75
                                << "Arial" << int(Qt::NoFocus) << int(Qt::PointingHandCursor)
                                << centred;
    // The board gives -1 for pointSize and an empty family, so both are checked against the class
    // default rather than a fixed value.
    QTest::newRow("gvBoard") << "gvBoard" << QByteArray("QGraphicsView") << fixed << fixed
                             << QSize(282, 550) << noMax << -1 << 50 << "" << int(Qt::NoFocus)
                             << cross << "background-image: url(:/img/background.png); border:0px;";
}

void TestMainWindowForm::widgetProperties()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, className);
    QFETCH(int, hPolicy);
    QFETCH(int, vPolicy);
    QFETCH(QSize, minimumSize);
    QFETCH(QSize, maximumSize);
    QFETCH(int, pointSize);
    QFETCH(int, weight);
    QFETCH(QString, family);
    QFETCH(int, focusPolicy);
    QFETCH(int, cursor);
    QFETCH(QString, styleSheet);

    MainWindow window;
    auto *widget = window.findChild<QWidget *>(name);
    QVERIFY(widget);
    QCOMPARE(QByteArray(widget->metaObject()->className()), className);
    // Every listed widget must be a direct child of the central widget, not nested inside another
    // widget.
    QCOMPARE(widget->parentWidget(), WindowProbe(window).ui()->centralWidget);
    if (hPolicy >= 0) {
        QCOMPARE(int(widget->sizePolicy().horizontalPolicy()), hPolicy);
        QCOMPARE(int(widget->sizePolicy().verticalPolicy()), vPolicy);
        QCOMPARE(widget->sizePolicy().horizontalStretch(), 0);
        QCOMPARE(widget->sizePolicy().verticalStretch(), 0);
    }
    QCOMPARE(widget->minimumSize(), minimumSize);
    QCOMPARE(widget->maximumSize(), maximumSize);
    // The default of the widget's class: Windows gives item views a font of their own.
    const QFont classFont = QApplication::font(widget);
    // For example, the gvBoard row passes -1, so the expected size becomes classFont.pointSize().
    // The answerLineEdit row passes 12 and must match exactly.
    QCOMPARE(widget->font().pointSize(), pointSize < 0 ? classFont.pointSize() : pointSize);
    QCOMPARE(widget->font().weight(), weight);
    // An empty family (every row except the two buttons) compares with the class default, so
    // platform font differences do not fail these rows.
    QCOMPARE(widget->font().family(), family.isEmpty() ? classFont.family() : family);
    QCOMPARE(int(widget->focusPolicy()), focusPolicy);
    QCOMPARE(int(widget->cursor().shape()), cursor);
    QCOMPARE(widget->styleSheet(), styleSheet);
}

void TestMainWindowForm::palettes_data()
{
    QTest::addColumn<QString>("name");
    // lightRoles lists the roles expected to be light. An empty list, as for centralWidget and
    // menuBar, means only the dark roles are checked.
    QTest::addColumn<QList<int>>("lightRoles");

    const int windowText = QPalette::WindowText;
    const int text = QPalette::Text;
    const int buttonText = QPalette::ButtonText;
    QTest::newRow("centralWidget") << "centralWidget" << QList<int>();
    QTest::newRow("answerLineEdit") << "answerLineEdit" << QList<int>{text};
    QTest::newRow("enterAnswerButton") << "enterAnswerButton" << QList<int>{buttonText};
    QTest::newRow("statusLabel") << "statusLabel" << QList<int>{windowText};
    QTest::newRow("linesLabel") << "linesLabel" << QList<int>{windowText, text, buttonText};
    QTest::newRow("correctAnswersLabel")
        << "correctAnswersLabel" << QList<int>{windowText, text, buttonText};
    QTest::newRow("correctAnswersListWidget")
        << "correctAnswersListWidget" << QList<int>{text, buttonText};
    QTest::newRow("restartButton") << "restartButton" << QList<int>{buttonText};
    QTest::newRow("exitButton") << "exitButton" << QList<int>{buttonText};
    QTest::newRow("menuBar") << "menuBar" << QList<int>();
}

void TestMainWindowForm::palettes()
{
    QFETCH(QString, name);
    QFETCH(QList<int>, lightRoles);

    MainWindow window;
    auto *widget = window.findChild<QWidget *>(name);
    QVERIFY(widget);
    const QPalette palette = widget->palette();
    const QColor black(0, 0, 0);
    // All three colour groups must give a solid black brush for Button, Base and Window, whatever
    // the widget's light roles are.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        for (QPalette::ColorRole role : {QPalette::Button, QPalette::Base, QPalette::Window}) {
            QCOMPARE(palette.brush(group, role).style(), Qt::SolidPattern);
            QCOMPARE(palette.color(group, role), black);
        }
        // The light colour is white in the active and inactive groups and (120, 120, 120) in the
        // disabled group. For example, linesLabel must show Text as 120,120,120 when disabled and
        // white otherwise.
        const QColor light = group == QPalette::Disabled ? QColor(120, 120, 120) : Qt::white;
        for (int role : lightRoles) {
            const auto r = QPalette::ColorRole(role);
            QCOMPARE(palette.brush(group, r).style(), Qt::SolidPattern);
            QCOMPARE(palette.color(group, r), light);
        }
    }
}

void TestMainWindowForm::texts_data()
{
    QTest::addColumn<QString>("name");
    // The property column lets a single widget have several rows, such as the line edit's text and
    // placeholderText.
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QString>("text");

    QTest::newRow("actionStart") << "actionStart" << QByteArray("text") << "Start";
    QTest::newRow("actionQuit") << "actionQuit" << QByteArray("text") << "Quit";
    // The non-ASCII texts are built with fromUtf8, so the literal's bytes are read as UTF-8 before
    // the comparison.
    QTest::newRow("action") << "action" << QByteArray("text") << QString::fromUtf8("Помощь");
    // An empty expected string means the widget starts with no text.
    QTest::newRow("answerLineEdit") << "answerLineEdit" << QByteArray("text") << "";
    QTest::newRow("answerLineEdit placeholder")
        << "answerLineEdit" << QByteArray("placeholderText") << QString::fromUtf8("Код");
    QTest::newRow("enterAnswerButton")
        << "enterAnswerButton" << QByteArray("text") << QString::fromUtf8("Ввод");
    QTest::newRow("statusLabel") << "statusLabel" << QByteArray("text") << "";
    QTest::newRow("linesLabel") << "linesLabel" << QByteArray("text") << "0";
    QTest::newRow("correctAnswersLabel")
        << "correctAnswersLabel" << QByteArray("text") << QString::fromUtf8("Верные коды");
    QTest::newRow("restartButton")
        << "restartButton" << QByteArray("text") << QString::fromUtf8("Заново");
    QTest::newRow("exitButton") << "exitButton" << QByteArray("text") << QString::fromUtf8("Выход");
}

void TestMainWindowForm::texts()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, property);
    QFETCH(QString, text);

    MainWindow window;
    // The lookup uses QObject rather than QWidget because the three actions are not widgets.
    // Reading through property() lets actions and widgets share one check.
    QObject *object = window.findChild<QObject *>(name);
    QVERIFY(object);
    // For a property name the object lacks, property() returns an invalid QVariant, and toString()
    // gives an empty string.
    QCOMPARE(object->property(property.constData()).toString(), text);
}

void TestMainWindowForm::layoutsHoldTheColumnBesideTheWell()
{
    MainWindow window;
    Ui::MainWindow *ui = WindowProbe(window).ui();
    // These checks confirm that the Ui pointers are the very objects the window installed as its
    // central widget and menu bar.
    QCOMPARE(window.centralWidget(), ui->centralWidget);
    QCOMPARE(window.menuBar(), ui->menuBar);
    QCOMPARE(ui->centralWidget->focusPolicy(), Qt::StrongFocus);
    QVERIFY(ui->centralWidget->isEnabled());

    QCOMPARE(ui->centralWidget->layout(), ui->gridLayout);
    QCOMPARE(ui->gridLayout->spacing(), 6);
    QCOMPARE(ui->gridLayout->contentsMargins(), QMargins(11, 11, 11, 11));
    QCOMPARE(ui->gridLayout->count(), 2);
    // The column went in first, the well second.
    QCOMPARE(ui->gridLayout->itemAt(0)->layout(), ui->verticalLayout);
    QCOMPARE(ui->gridLayout->itemAt(1)->widget(), ui->gvBoard);
    int row, column, rowSpan, columnSpan;
    ui->gridLayout->getItemPosition(0, &row, &column, &rowSpan, &columnSpan);
    // The column sits at grid column 1 and the board at column 0. The board is therefore left of
    // the column even though it was added second.
    QCOMPARE(QList<int>({row, column, rowSpan, columnSpan}), QList<int>({0, 1, 1, 1}));
    ui->gridLayout->getItemPosition(1, &row, &column, &rowSpan, &columnSpan);
    QCOMPARE(QList<int>({row, column, rowSpan, columnSpan}), QList<int>({0, 0, 1, 1}));

    QCOMPARE(ui->verticalLayout->spacing(), 6);
    // SetFixedSize makes the column take exactly its size hint, so the spacer below cannot stretch
    // it beyond the widgets' own sizes.
    QCOMPARE(ui->verticalLayout->sizeConstraint(), QLayout::SetFixedSize);
    // The empty entry marks where the vertical spacer must sit, between the list widget and the
    // two buttons.
    const QStringList items = {"answerLineEdit",
                               "enterAnswerButton",
                               "statusLabel",
                               "linesLabel",
                               "correctAnswersLabel",
                               "correctAnswersListWidget",
                               "",
                               "restartButton",
                               "exitButton"};
    QCOMPARE(ui->verticalLayout->count(), items.size());
    for (int i = 0; i < items.size(); ++i) {
        QLayoutItem *item = ui->verticalLayout->itemAt(i);
        // Every item, widget or spacer, must have zero stretch and no alignment flags.
        QCOMPARE(ui->verticalLayout->stretch(i), 0);
        QCOMPARE(item->alignment(), Qt::Alignment());
        if (items.at(i).isEmpty()) {
            QSpacerItem *spacer = item->spacerItem();
            QVERIFY(spacer);
            QCOMPARE(spacer, ui->verticalSpacer);
            QCOMPARE(spacer->sizeHint(), QSize(20, 40));
            QCOMPARE(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Minimum);
            QCOMPARE(spacer->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
        } else {
            QVERIFY(item->widget());
            QCOMPARE(item->widget()->objectName(), items.at(i));
        }
    }

    // The children of the central widget in the order the form made them.
    QStringList children;
    // children() also returns the layouts, which are not widgets, so only widget children are
    // kept. Their order is the order of creation.
    for (QObject *child : ui->centralWidget->children())
        if (child->isWidgetType())
            children << child->objectName();
    // The expected list is the column's eight widget names, without the spacer, followed by
    // gvBoard. This makes the board the last widget created.
    QStringList widgets = items;
    widgets.removeAll(QString());
    widgets << "gvBoard";
    QCOMPARE(children, widgets);
}

void TestMainWindowForm::furtherWidgetProperties()
{
    MainWindow window;
    Ui::MainWindow *ui = WindowProbe(window).ui();

    QCOMPARE(ui->answerLineEdit->maxLength(), 15);
    // Typing 18 characters with maxLength 15 keeps only the first 15, so "0123456789abcde" remains
    // and "fgh" is dropped.
    QTest::keyClicks(ui->answerLineEdit, "0123456789abcdefgh");
    QCOMPARE(ui->answerLineEdit->text(), QStringLiteral("0123456789abcde"));

    QCOMPARE(ui->linesLabel->alignment(), Qt::AlignCenter);
    QCOMPARE(ui->correctAnswersLabel->alignment(), Qt::AlignBottom | Qt::AlignHCenter);
    QCOMPARE(ui->correctAnswersListWidget->selectionMode(), QAbstractItemView::NoSelection);
    QCOMPARE(ui->correctAnswersListWidget->flow(), QListView::TopToBottom);
    QCOMPARE(ui->restartButton->layoutDirection(), Qt::LeftToRight);
    QCOMPARE(ui->restartButton->font().styleStrategy(), QFont::PreferDefault);
    QCOMPARE(ui->restartButton->iconSize(), QSize(32, 32));
    QCOMPARE(ui->exitButton->iconSize(), QSize(32, 32));
    QCOMPARE(ui->gvBoard->frameShape(), QFrame::Box);
    QCOMPARE(ui->gvBoard->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(ui->gvBoard->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QVERIFY(ui->gvBoard->renderHints() & QPainter::Antialiasing);
    // The board view must be showing the scene that WindowProbe's board() returns, not a scene of
    // its own.
    QCOMPARE(ui->gvBoard->scene(), WindowProbe(window).board());
    // The menu bar spans the full 500-pixel window width at a height of 21.
    QCOMPARE(ui->menuBar->geometry(), QRect(0, 0, 500, 21));
    QVERIFY(ui->menuBar->actions().isEmpty());
}

// QTEST_MAIN supplies main(), which creates the application object and runs the slots. The moc
// include is needed because the Q_OBJECT class is defined in this .cpp file.
QTEST_MAIN(TestMainWindowForm)
#include "tst_mainwindowform.moc"
