#ifndef DEVTOOLSBROWSER_H
#define DEVTOOLSBROWSER_H

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <sys/types.h>

// Headless Chromium driven over its DevTools pipe (--remote-debugging-pipe: commands in on
// descriptor 3, replies out on descriptor 4, each a JSON text ended by a NUL byte), for tests
// that type into a page and read what it shows, as a user would.
class DevToolsBrowser
{
public:
    DevToolsBrowser() = default;
    // Closes the browser.
    ~DevToolsBrowser();
    DevToolsBrowser(const DevToolsBrowser &) = delete;
    DevToolsBrowser &operator=(const DevToolsBrowser &) = delete;

    // Starts the browser with these arguments and the pipe's, its home folder (where it keeps
    // its settings) set to `home`.
    bool start(const QString &program, const QStringList &arguments, const QString &home,
               QString *error);
    // Opens a tab on the URL; later calls act in it.
    bool open(const QString &url, QString *error);
    // The value of a script expression in the tab, awaited when it is a promise; undefined,
    // with the message, when it threw.
    QJsonValue evaluate(const QString &expression, QString *error);
    // Evaluates the expression until its value is truthy (the page may load or navigate
    // meanwhile) and returns it; undefined, with the last message, after timeoutMs.
    QJsonValue waitFor(const QString &expression, int timeoutMs, QString *error);

private:
    QJsonObject call(const QString &method, const QJsonObject &params, const QString &session,
                     QString *error);

    pid_t pid = -1;
    int commands = -1;
    int replies = -1;
    QByteArray received;
    int lastId = 0;
    QString session;
};

#endif
