#include "corvane/file_digest.hpp"

#include <QCryptographicHash>
#include <QFile>
#include <QString>

#include "corvane/errors.hpp"
#include "platform/os/path_rules.hpp"

namespace corvane {

std::string file_sha256(const std::filesystem::path& path) {
  QFile file(QString::fromStdString(os::path_text(path)));
  if (!file.open(QIODevice::ReadOnly)) throw FileError("Не удалось прочитать файл: " + os::path_text(path), path);
  QCryptographicHash hash(QCryptographicHash::Sha256);
  QByteArray block;
  while (!(block = file.read(static_cast<qint64>(FILE_DIGEST_BLOCK))).isEmpty()) hash.addData(block);
  if (file.error() != QFileDevice::NoError) throw FileError("Не удалось прочитать файл: " + os::path_text(path), path);
  return hash.result().toHex().toStdString();
}

}  // namespace corvane
