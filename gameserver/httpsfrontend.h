#ifndef HTTPSFRONTEND_H
#define HTTPSFRONTEND_H

#include <QString>

#include <functional>
#include <memory>
#include <thread>

namespace httplib {
class SSLServer;
}
class GameServer;

// Serves a GameServer over HTTPS, exactly TLS 1.2, on a thread of its own, and logs one line
// per request.
class HttpsFrontend
{
public:
    explicit HttpsFrontend(const GameServer &server);
    ~HttpsFrontend();
    HttpsFrontend(const HttpsFrontend &) = delete;
    HttpsFrontend &operator=(const HttpsFrontend &) = delete;

    // Loads the certificate and key, binds and starts listening. `onFailure` runs on the
    // listening thread if listening ends without stop().
    bool start(const QString &certPath, const QString &keyPath, const QString &address, int port,
               std::function<void()> onFailure, QString *error);
    // Waits for requests in progress, then returns.
    void stop();

private:
    const GameServer &server;
    std::unique_ptr<httplib::SSLServer> https;
    std::thread listener;
};

#endif
