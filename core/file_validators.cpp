/*
 * Reads, writes and compares the validators a task keeps in its extras map. ReadValidators and
 * WriteValidators convert between FileValidators and four extras entries, with the size held as
 * decimal text. An empty text or a negative size erases its entry, so a later ReadValidators gives
 * back the default. ValidatorChange holds a fresh answer against the kept one and names the first
 * contradiction for the log; VersionChangedText wraps that phrase for the user, and IfRangeTag
 * picks the ETag that may be sent back.
 */
#include "core/file_validators.h"

#include <charconv>

namespace kestrix {
namespace {

std::string_view Opaque(std::string_view tag) {
  // Drops the weak marker in either case, so "W/\"a\"" and "\"a\"" compare equal.
  if (tag.starts_with("W/") || tag.starts_with("w/")) tag.remove_prefix(2);
  return tag;
}

std::string Quoted(std::string_view what, std::string_view from, std::string_view to) {
  return std::string(what) + " " + std::string(from) + " -> " + std::string(to);
}

void SetOrErase(TaskExtras& extras, const char* name, const std::string& value) {
  if (value.empty()) {
    extras.erase(name);
  } else {
    extras[name] = value;
  }
}

}  // namespace

FileValidators ReadValidators(const TaskExtras& extras) {
  FileValidators v;
  auto text = [&](const char* name) {
    auto at = extras.find(name);
    return at == extras.end() ? std::string() : at->second;
  };
  v.etag = text(extra_name::kEtag);
  v.lastModified = text(extra_name::kLastModified);
  v.mdtm = text(extra_name::kMdtm);
  const std::string size = text(extra_name::kSize);
  int64_t value = -1;
  // The whole text must parse as a non-negative number: "", "12x" and "-5" all leave size at -1.
  const auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), value);
  if (error == std::errc() && end == size.data() + size.size() && value >= 0) v.size = value;
  return v;
}

void WriteValidators(const FileValidators& v, TaskExtras& extras) {
  SetOrErase(extras, extra_name::kEtag, v.etag);
  SetOrErase(extras, extra_name::kLastModified, v.lastModified);
  SetOrErase(extras, extra_name::kMdtm, v.mdtm);
  SetOrErase(extras, extra_name::kSize, v.size >= 0 ? std::to_string(v.size) : std::string());
}

std::string ValidatorChange(const FileValidators& kept, const FileValidators& now) {
  // When both answers carry an ETag, Last-Modified is not looked at, even if the dates differ.
  if (!kept.etag.empty() && !now.etag.empty()) {
    if (Opaque(kept.etag) != Opaque(now.etag)) return Quoted("ETag", kept.etag, now.etag);
  } else if (!kept.lastModified.empty() && !now.lastModified.empty() &&
             kept.lastModified != now.lastModified) {
    return Quoted("Last-Modified", kept.lastModified, now.lastModified);
  }
  // MDTM and size are checked whichever HTTP branch ran above.
  if (!kept.mdtm.empty() && !now.mdtm.empty() && kept.mdtm != now.mdtm) {
    return Quoted("MDTM", kept.mdtm, now.mdtm);
  }
  if (kept.size >= 0 && now.size >= 0 && kept.size != now.size) {
    return Quoted("size", std::to_string(kept.size), std::to_string(now.size));
  }
  return {};
}

std::string VersionChangedText(std::string_view change) {
  return "The file changed on the server (" + std::string(change) +
         "), the download starts over from zero!";
}

std::string IfRangeTag(const FileValidators& validators) {
  const std::string& tag = validators.etag;
  if (tag.empty() || tag.starts_with("W/") || tag.starts_with("w/")) return {};
  // It goes into a request line: a control byte from the server never does.
  for (char c : tag) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return {};
  }
  return tag;
}

}  // namespace kestrix
