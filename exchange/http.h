#ifndef HTTP_H
#define HTTP_H

#include <QJsonDocument>
#include <QNetworkRequest>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

// HTTPS client for the game server: every finished reply becomes exactly one of the three
// signals. Requests go out over TLS 1.2 exactly, on the process default TLS configuration.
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

signals:
    void onSuccess();
    void onSuccess(QJsonDocument doc);
    void onFailure(int);

private slots:
    void replyFinished(QNetworkReply *reply);

private:
    QNetworkRequest request(const QString &path, bool json) const;

    QString baseUrl;
    QNetworkAccessManager *manager;
    int timeoutMs = defaultTransferTimeout;
};

#endif
