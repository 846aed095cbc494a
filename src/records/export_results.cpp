/*
 * Writes the progress payload and the two export answers as JSON objects, copying each field under
 * its own name in field order, with no checks and no optional members.
 */
#include "records/export_results.h"

namespace records {

using codec::Json;

Json encode(const ExportProgress& p) {
  Json out = Json::object();
  out["current"] = p.current;
  out["total"] = p.total;
  out["message"] = p.message;
  out["step"] = p.step;
  return out;
}

Json encode(const ExportFileResult& r) {
  Json out = Json::object();
  out["file_path"] = r.file_path;
  out["count"] = r.count;
  return out;
}

Json encode(const CloudExportResult& r) {
  Json out = Json::object();
  out["cloud_path"] = r.cloud_path;
  out["download_url"] = r.download_url;
  out["count"] = r.count;
  return out;
}

}  // namespace records
