#pragma once
// The requests of one nuvpos run and the references between them.
//
// A string value that is exactly "@prev.KEY" or "@N.KEY" (N counts the requests of the run
// from 1) stands for the value of KEY in an earlier request's response. References are
// checked before the first post, resolved just before their own.

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

namespace nuvpos {

// Reads requests from a text: one JSON object (which may span lines), or one JSON object
// per line, blank lines and lines starting with '#' skipped. False with `error` set on the
// first line that is not an object.
bool readRequests(const QString &text, const QString &origin, QVector<QJsonObject> &requests, QString &error);

// Every reference of every request points to an earlier request.
bool checkReferences(const QVector<QJsonObject> &requests, QString &error);

// Replaces the references of the request at `index` (0-based) by values of `responses`,
// which hold the responses of the requests before it. False with `error` naming the
// reference when an earlier response has no such key.
bool resolveReferences(QJsonObject &request, int index, const QVector<QJsonObject> &responses, QString &error);

} // namespace nuvpos
