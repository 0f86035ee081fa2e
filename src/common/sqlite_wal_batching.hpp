#pragma once
// A file layer under SQLite that hands each commit's write-ahead-log frames
// to the kernel in one write instead of two per page.
//
// SQLite writes every frame as a 24-byte header and then the page, each its
// own system call; a commit of eight pages is sixteen calls, and those calls,
// not the bytes, are most of a small commit's cost. This layer holds the log
// writes of one commit while they are contiguous and hands them over in one
// write when the commit frame's header comes, and the commit's last page
// right after it, so a commit is in the file when SQLite's commit returns,
// exactly as without the layer. Before anything else is done with the log
// (a read, a sync, its size, truncation, closing) what is held is written
// out. Every other file passes straight through to the platform's default
// layer.

namespace quorvane::sqlite {

// Name of the layer for sqlite3_open_v2, registered (not as the default) on
// first use. Null if the platform's default layer is missing, which leaves
// SQLite on its own default.
const char* wal_batching_vfs_name() noexcept;

}  // namespace quorvane::sqlite
