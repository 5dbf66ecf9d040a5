/*
 * Copies a file info's values into plain fields and builds a new info from such fields, which owns
 * its own clone of the metadata.
 */
#include "kalderCore/public/common/MutableFileInfo.h"

namespace kalder {

FileInfoFields::FileInfoFields(const FileInfoPtr& info) {
    if (!info) return;
    path = info->path();
    type = info->type();
    size = info->size();
    digest = info->digest();
    // Borrowed pointer: usable only while the source info keeps its meta alive.
    meta = info->meta();
}

MutableFileInfo::MutableFileInfo(const FileInfoFields& fields)
    : path_(fields.path),
      type_(fields.type),
      size_(fields.size),
      digest_(fields.digest),
      meta_(fields.meta ? fields.meta->clone() : nullptr) {}

MutableFileInfo::~MutableFileInfo() { delete meta_; }

FileInfoPtr MutableFileInfo::create(const FileInfoFields& fields) {
    return std::make_shared<MutableFileInfo>(fields);
}

}  // namespace kalder
