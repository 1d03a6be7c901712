#include "app/mainwindow.h"
#include "tests/support/warningguard.h"

#include <QApplication>
#include <QTest>
#include <QTimer>

#include <algorithm>

// The game's main(), from startupmain.cpp.
int velmoraMain(int argc, char *argv[]);

namespace {

// What the running program looked like once its event loop had started.
struct Seen
{
    bool ran = false;
    QString name;
    QString displayName;
    QString version;
    QString organizationName;
    QString organizationDomain;
    QStringList arguments;
    int windows = 0;
    bool visible = false;
    Qt::WindowStates state;
    QString title;
    QList<int> iconSizes;
};

Seen seen;

// Runs when main() builds its application object: once the event loop runs, notes what the
// program shows and closes its window, which ends the run as the close control would.
void inspectTheRun()
{
    QTimer::singleShot(
        0,
        [] {
            seen.ran = true;
            seen.name = QApplication::applicationName();
            seen.displayName = QApplication::applicationDisplayName();
            seen.version = QApplication::applicationVersion();
            seen.organizationName = QApplication::organizationName();
            seen.organizationDomain = QApplication::organizationDomain();
            seen.arguments = QApplication::arguments();
            MainWindow *window = nullptr;
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                if (auto *found = qobject_cast<MainWindow *>(widget)) {
                    window = found;
                    ++seen.windows;
                }
            }
            if (!window) {
                QApplication::exit(1);
                return;
            }
            seen.visible = window->isVisible();
            seen.state = window->windowState();
            seen.title = window->windowTitle();
            for (const QSize &size : window->windowIcon().availableSizes())
                seen.iconSizes << size.width();
            std::sort(seen.iconSizes.begin(), seen.iconSizes.end());
            window->close();
        });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(inspectTheRun)

class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { testsupport::failOnWarnings(); }

    void startsWithItsIdentityWhateverTheArguments();
};

void TestStartup::startsWithItsIdentityWhateverTheArguments()
{
    QByteArray program("velmora-brickfall");
    QByteArray option("--level");
    QByteArray value("9");
    char *argv[] = {program.data(), option.data(), value.data(), nullptr};
    int argc = 3;
    // The test process makes its application object here, and so sees what the toolkit says
    // on making one without a runtime directory; the offscreen platform says the second
    // whenever a window with size limits is shown.
    testsupport::allowWarning(QRegularExpression("XDG_RUNTIME_DIR not set"));
    testsupport::allowWarning(QRegularExpression("does not support propagateSizeHints"));

    QCOMPARE(velmoraMain(argc, argv), 0);

    QVERIFY(seen.ran);
    QCOMPARE(seen.name, QStringLiteral("Velmora Brickfall"));
    QCOMPARE(seen.displayName, QStringLiteral("Velmora Brickfall"));
    QCOMPARE(seen.version, QStringLiteral("1.0.0.0"));
    QCOMPARE(seen.organizationName, QString());
    QCOMPARE(seen.organizationDomain, QString());
    QCOMPARE(seen.arguments, QStringList({"velmora-brickfall", "--level", "9"}));
    QCOMPARE(seen.windows, 1);
    QVERIFY(seen.visible);
    QCOMPARE(seen.state, Qt::WindowStates(Qt::WindowNoState));
    QCOMPARE(seen.title, QStringLiteral("Velmora Brickfall"));
    // The sizes of the compiled-in icon; the application's own icon would have none.
    QCOMPARE(seen.iconSizes, QList<int>({16, 24, 32, 48, 256}));
}

QTEST_APPLESS_MAIN(TestStartup)
#include "tst_startup.moc"
