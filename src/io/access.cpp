// Who may read or write a file, for a user other than the caller: the
// permission check of an open, done over a file's stat and its access ACL.
//
// An access ACL travels as the attribute system.posix_acl_access: a 4-byte
// version, then 8-byte entries, little-endian:
//   u16 tag   1 the owner, 2 a named user, 4 the owning group, 8 a named
//             group, 16 the mask, 32 others
//   u16 perm  rwx as 4, 2, 1
//   u32 id    the user or group of a named entry
// With an ACL, the mode's group bits are the mask, and what the owning
// group itself may do is its own entry's.

#include "access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace mirelune::access {

namespace {

constexpr char acl_access[] = "system.posix_acl_access";

// A malloc block freed on every way out.
struct block {
  void* p = nullptr;
  ~block() { std::free(p); }
};

// The groups the user database gives `uid` (its primary group first), in
// `*out` (owned, from malloc). false when memory ran out; a user the
// database does not know has no groups.
bool groups_of(uid_t uid, gid_t** out, size_t* n) {
  *out = nullptr;
  *n = 0;
  long want = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = want > 0 ? size_t(want) : 4096;
  block buf;
  struct passwd pw, *found = nullptr;
  for (;;) {
    std::free(buf.p);
    buf.p = std::malloc(size);
    if (!buf.p) return false;
    const int rc = ::getpwuid_r(uid, &pw, static_cast<char*>(buf.p), size, &found);
    if (rc == ERANGE && size < (size_t{1} << 20)) {
      size *= 2;
      continue;
    }
    if (rc != 0 || !found) return true;
    break;
  }
  int count = 16;
  for (int tries = 0; tries < 8; tries++) {
    auto* list = static_cast<gid_t*>(std::malloc(sizeof(gid_t) * size_t(count)));
    if (!list) return false;
    int got = count;
    if (::getgrouplist(pw.pw_name, pw.pw_gid, list, &got) >= 0) {
      *out = list;
      *n = size_t(got);
      return true;
    }
    std::free(list);
    count = got > count ? got : count * 2;
  }
  return true;
}

bool member(gid_t g, const gid_t* groups, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (groups[i] == g) return true;
  return false;
}

}  // namespace

// ---- perms ---------------------------------------------------------------------

perms::~perms() { std::free(acl_); }

bool perms::load(int fd, const struct stat& st) {
  st_ = st;
  std::free(acl_);
  acl_ = nullptr;
  acl_n_ = 0;
  for (int tries = 0; tries < 4; tries++) {
    const ssize_t want = ::fgetxattr(fd, acl_access, nullptr, 0);
    if (want < 0) return errno == ENODATA || errno == ENOTSUP;
    auto* buf = static_cast<uint8_t*>(std::malloc(want > 0 ? size_t(want) : 1));
    if (!buf) return false;
    const ssize_t got = ::fgetxattr(fd, acl_access, buf, size_t(want));
    if (got >= 0) {
      acl_ = buf;
      acl_n_ = size_t(got);
      return true;
    }
    std::free(buf);
    if (errno != ERANGE) return errno == ENODATA;  // grew meanwhile: read it again
  }
  return false;
}

unsigned perms::mask() const {
  for (size_t at = 4; at + 8 <= acl_n_; at += 8)
    if (le16(acl_ + at) == tag_mask) return le16(acl_ + at + 2) & 7;
  return 7;
}

unsigned perms::group_obj() const {
  for (size_t at = 4; at + 8 <= acl_n_; at += 8)
    if (le16(acl_ + at) == tag_group_obj) return le16(acl_ + at + 2) & 7;
  return (st_.st_mode >> 3) & 7;
}

bool perms::grants(uid_t uid, const gid_t* groups, size_t n, unsigned bit) const {
  if (uid == st_.st_uid) return ((st_.st_mode >> 6) & bit) != 0;
  int named_user = -1;
  bool matched = false, granted = false;
  each_entry([&](unsigned tag, unsigned perm, uint32_t id) {
    if (tag == tag_user && id == uid && named_user < 0) named_user = int(perm);
    if (tag == tag_group && member(gid_t(id), groups, n)) {
      matched = true;
      granted = granted || (perm & bit) != 0;
    }
  });
  if (named_user >= 0) return (unsigned(named_user) & bit) != 0;
  if (member(st_.st_gid, groups, n)) {
    matched = true;
    granted = granted || (group_obj() & (has_acl() ? mask() : 7) & bit) != 0;
  }
  if (matched) return granted;
  return (st_.st_mode & bit) != 0;
}

bool perms::grants_group(gid_t g, unsigned bit) const {
  bool granted = g == st_.st_gid && (group_obj() & (has_acl() ? mask() : 7) & bit) != 0;
  bool users_grant = true;
  each_entry([&](unsigned tag, unsigned perm, uint32_t id) {
    if (tag == tag_group && gid_t(id) == g && (perm & bit)) granted = true;
    if (tag == tag_user && !(perm & bit)) users_grant = false;
  });
  return granted && users_grant;
}

bool perms::grants_everyone(unsigned bit) const {
  if (!(st_.st_mode & bit) || !(group_obj() & (has_acl() ? mask() : 7) & bit)) return false;
  bool all = true;
  each_entry([&](unsigned tag, unsigned perm, uint32_t) {
    if ((tag == tag_user || tag == tag_group) && !(perm & bit)) all = false;
  });
  return all;
}

// ---- users ---------------------------------------------------------------------

bool user_may(const perms& p, uid_t uid, unsigned bit) {
  if (uid == 0 || uid == p.uid()) return true;
  gid_t* groups = nullptr;
  size_t n = 0;
  if (!groups_of(uid, &groups, &n)) return false;
  const bool ok = p.grants(uid, groups, n, bit);
  std::free(groups);
  return ok;
}

bool in_group(uid_t uid, gid_t g) {
  gid_t* groups = nullptr;
  size_t n = 0;
  const bool in = groups_of(uid, &groups, &n) && member(g, groups, n);
  std::free(groups);
  return in;
}

bool grant_read(int fd, uid_t user, bool group_reads) {
  // Entries in the order the kernel keeps them: by tag, then by id.
  const struct {
    unsigned tag, perm;
    uint32_t id;
  } entries[] = {
      {perms::tag_user_obj, 6, 0},
      {perms::tag_user, 4, uint32_t(user)},
      {perms::tag_group_obj, group_reads ? 4u : 0u, 0},
      {perms::tag_mask, 4, 0},
      {perms::tag_other, 0, 0},
  };
  uint8_t acl[4 + 8 * std::size(entries)] = {2, 0, 0, 0};  // version 2
  uint8_t* p = acl + 4;
  for (const auto& e : entries) {
    const uint32_t id = e.tag == perms::tag_user ? e.id : uint32_t(-1);
    const uint8_t bytes[8] = {uint8_t(e.tag), uint8_t(e.tag >> 8), uint8_t(e.perm), 0,
                              uint8_t(id),    uint8_t(id >> 8),    uint8_t(id >> 16),
                              uint8_t(id >> 24)};
    std::memcpy(p, bytes, 8);
    p += 8;
  }
  return ::fsetxattr(fd, acl_access, acl, sizeof acl, 0) == 0;
}

bool readers_within(const perms& side, const perms& target) {
  if (!user_may(target, side.uid(), may_read)) return false;
  bool ok = true;
  if (!side.has_acl()) {
    if ((side.mode() & 040) && !target.grants_group(side.gid(), may_read)) return false;
  } else {
    side.each_entry([&](unsigned tag, unsigned perm, uint32_t id) {
      if (!ok || !(perm & may_read)) return;
      if (tag == perms::tag_user) ok = user_may(target, uid_t(id), may_read);
      if (tag == perms::tag_group_obj) ok = target.grants_group(side.gid(), may_read);
      if (tag == perms::tag_group) ok = target.grants_group(gid_t(id), may_read);
    });
  }
  if (ok && (side.mode() & 004)) ok = target.grants_everyone(may_read);
  return ok;
}

}  // namespace mirelune::access
