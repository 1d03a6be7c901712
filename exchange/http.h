#ifndef HTTP_H
#define HTTP_H

#include <QJsonDocument>
#include <QNetworkRequest>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

// HTTPS client for the game server: every finished reply becomes exactly one of the three
// signals. Requests go out over TLS 1.2 exactly, on the process default TLS configuration. A
// reply body must be a JSON object or array of at most maxReplyBody bytes with no key given
// twice in one object; anything else is unreadable.
class Http : public QObject
{
    Q_OBJECT

public:
    explicit Http(QString baseUrl);
    ~Http() override;

    // Requests baseUrl + path; the two are concatenated as they stand.
    void get(QString path);
    // Posts doc in compact form as application/json.
    void post(QString path, QJsonDocument doc);

    // A request that transfers nothing for this long fails, so that stalled replies cannot
    // hold every connection to the host and queue all later requests for good.
    static constexpr int defaultTransferTimeout = 15000;
    int transferTimeout() const { return timeoutMs; }
    // Applies to requests sent afterwards; tests shorten it.
    void setTransferTimeout(int milliseconds) { timeoutMs = milliseconds; }

    // Every request fails this long after it was made, however its reply trickles in: a server
    // sending a byte now and then would defeat the transfer timeout.
    static constexpr int defaultDeadline = 30000;
    int deadline() const { return deadlineMs; }
    // Applies to requests sent afterwards; tests shorten it.
    void setDeadline(int milliseconds) { deadlineMs = milliseconds; }

    // The server's replies are tiny; a longer body is refused before it is read to its end.
    static constexpr int maxReplyBody = 64 * 1024;
    // The failure code of a reply whose body is not what the client reads.
    static constexpr int unreadableBody = -1000;

    // Whether a failure means that the server could not be reached or could not take the request
    // for now, so that the same request may succeed later.
    static bool outOfReach(int failure);
    // The pause before trying again after `failures` attempts failed in a row: one second,
    // doubling up to half a minute.
    static int retryPause(int failures);

signals:
    void onSuccess();
    void onSuccess(QJsonDocument doc);
    void onFailure(int);

private slots:
    void replyFinished(QNetworkReply *reply);

private:
    QNetworkRequest request(const QString &path, bool json) const;
    void watch(QNetworkReply *reply);

    QString baseUrl;
    QNetworkAccessManager *manager;
    int timeoutMs = defaultTransferTimeout;
    int deadlineMs = defaultDeadline;
};

#endif
