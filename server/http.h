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
};

#endif
