#pragma once

// Saving a document under a new path, shared by IKompasDocument.SaveAs and
// the API5 fragment's ksSaveDocument.

#include <filesystem>

#include "platform/kompas_sim/document.hpp"
#include "platform/kompas_sim/instance.hpp"

namespace kompas_sim {

// SaveAs: an absolute path with the document kind's suffix in an existing
// folder that no other open document has; the file (and the older one) get
// a ".bak" first; the document goes on under the new path, writable, with
// Changed false. False, writing nothing, when refused.
bool save_document_as(Instance& instance, DocumentModel& document, const std::filesystem::path& path);

}  // namespace kompas_sim
