// Sharing the blocks of one file with another, where the file system can
// (btrfs, XFS with reflink, bcachefs): a rewrite then costs the tag, not
// the audio. Never installed.
#ifndef MIRELUNE_ID3_BLOCK_SHARE_H
#define MIRELUNE_ID3_BLOCK_SHARE_H

#include <cstdint>

namespace mirelune {

// The block size to align shared ranges to for the file open as `fd`, or
// 0 when its file system is not known to share blocks.
uint64_t share_block_size(int fd);

// Makes the bytes [in_off, in_off + len) of `in`, which run to its end,
// the bytes [out_off, out_off + len) of `out` by sharing blocks: the partial
// first block is copied, the rest cloned. `in_off` and `out_off` must lie
// at the same place within a block of `block` bytes. true when done; false
// when the file system declined (nothing of `out` past `out_off` is then
// relied on, and the caller copies instead).
bool share_tail(int out, uint64_t out_off, int in, uint64_t in_off, uint64_t len,
                uint64_t block);

}  // namespace mirelune

#endif  // MIRELUNE_ID3_BLOCK_SHARE_H
