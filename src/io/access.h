// Who may read or write a file, decided from its owner, group, mode bits
// and access ACL the way the kernel decides an open, but for a user other
// than the caller. The side files a writer leaves beside a file (the
// rollback journal, a temporary file a killed rewrite named) are only as
// good as the user who made them: this is how a reader tells a file's own
// writers from anyone else who may create names in its directory.
// Never installed.
#ifndef MIRELUNE_ID3_IO_ACCESS_H
#define MIRELUNE_ID3_IO_ACCESS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace mirelune::access {

constexpr unsigned may_read = 4;
constexpr unsigned may_write = 2;

// A file's permissions: its stat and, where it has one, its access ACL.
class perms {
 public:
  perms() = default;
  ~perms();
  perms(const perms&) = delete;
  perms& operator=(const perms&) = delete;

  // Takes the permissions of the file open as `fd`, whose stat is `st`.
  // false when its ACL cannot be read (memory ran out, or the file system
  // answers with an error other than "none").
  bool load(int fd, const struct stat& st);

  uid_t uid() const { return st_.st_uid; }
  gid_t gid() const { return st_.st_gid; }
  mode_t mode() const { return st_.st_mode; }

  // Whether the user `uid`, member of `groups`, is granted `bit`: owner
  // bits, then a named user entry, then the owning group and named groups
  // (any one granting), then others; every entry but the owner's and
  // others' limited by the mask.
  bool grants(uid_t uid, const gid_t* groups, size_t n, unsigned bit) const;
  // Whether every member of group `g` is granted `bit` through it (the
  // owner aside): the group grants it, and no named user entry, which
  // would judge a member first, withholds it.
  bool grants_group(gid_t g, unsigned bit) const;
  // Whether every user but the owner is granted `bit`.
  bool grants_everyone(unsigned bit) const;

  // Calls `each(tag, perm, id)` for every ACL entry, perm already limited
  // by the mask for the entries the mask limits. Nothing without an ACL.
  template <class F>
  void each_entry(F each) const {
    for (size_t at = 4; at + 8 <= acl_n_; at += 8) {
      const unsigned tag = le16(acl_ + at);
      unsigned perm = le16(acl_ + at + 2) & 7;
      if (tag == tag_user || tag == tag_group || tag == tag_group_obj) perm &= mask();
      each(tag, perm, uint32_t(le16(acl_ + at + 4)) | uint32_t(le16(acl_ + at + 6)) << 16);
    }
  }
  bool has_acl() const { return acl_n_ > 4; }

  // ACL entry tags as the kernel stores them.
  static constexpr unsigned tag_user_obj = 1, tag_user = 2, tag_group_obj = 4, tag_group = 8,
                            tag_mask = 16, tag_other = 32;

 private:
  static unsigned le16(const uint8_t* p) { return unsigned(p[0]) | unsigned(p[1]) << 8; }
  unsigned mask() const;
  unsigned group_obj() const;  // the owning group's own bits, unmasked
  struct stat st_ = {};
  uint8_t* acl_ = nullptr;  // owned, from malloc: the raw attribute
  size_t acl_n_ = 0;
};

// Whether the user `uid` may do `bit` to the file of `p`: root and the
// owner always (the owner may change the mode at will), anyone else as
// `p` grants it with the groups the user database gives them. Looks the
// user up only for someone other than root and the owner.
bool user_may(const perms& p, uid_t uid, unsigned bit);

// Whether everyone the file `side` may be read by may also read `target`:
// its owner, its named users, its groups and others, each judged against
// the target.
bool readers_within(const perms& side, const perms& target);

// Whether the user database puts `uid` in group `g`.
bool in_group(uid_t uid, gid_t g);

// Gives the file open as `fd` (the caller's own) an access ACL by which
// its owner may read and write it, `user` read it, its group read it when
// `group_reads`, and nobody else anything. false where it cannot be set
// (a file system without ACLs).
bool grant_read(int fd, uid_t user, bool group_reads);

}  // namespace mirelune::access

#endif  // MIRELUNE_ID3_IO_ACCESS_H
