/*
 * Keeps, in an LMDB file, which shard holds a chunk and where a file's record lies inside its
 * shard, and turns such a location back into file info. A client takes a shared handle from
 * get_or_open_db and calls prepare_tables before it reads or writes. Uploads go through
 * record_shard_in_db, which finds the record locations in the shard's bytes and stores them with
 * the chunks in one transaction. Lookups run the other way: get_file_info_from_table fetches a
 * location, checks it against the shard file and parses the bytes there. A process-wide cache
 * under one mutex orders opens and releases.
 */
#include "vek/simulation/dedup_db.h"

#include <fmt/format.h>
#include <lmdb.h>

#include <cstring>
#include <map>
#include <mutex>

#include "vek/core/file_reader.h"
#include "vek/core/log.h"
#include "vek/core/shard_file.h"
#include "vek/core/shard_format.h"
#include "vek/core/shard_names.h"

namespace vek::simulation {

namespace fs = std::filesystem;

namespace {

// Both table names are part of the stored database: MDB_CREATE makes an empty table for an unknown
// name, so renaming one here would leave the old entries in the file but out of reach.
constexpr const char* kGlobalDedupTable = "global_dedup";
constexpr const char* kFileToShardTable = "file_to_shard";
// Table name -> "<key type>:<value type>", the registered type names of each table.
constexpr const char* kTableTypesTable = "table_types";
// These names are compared byte for byte with what the database holds, so changing one makes
// open_table refuse existing databases.
constexpr const char* kHashTypeName = "MerkleHash";
constexpr const char* kFileShardRefTypeName = "FileShardRef";
// The largest size the file may grow to; the file itself only takes what is written.
constexpr std::size_t kMapSize = std::size_t{1} << 30;

DbError engine_error(DbError::Kind kind, int rc) { return DbError{kind, rc, mdb_strerror(rc)}; }

// Shifts bytes in from the highest index down, so p[0] ends up lowest whatever the host's byte
// order: 01 02 followed by six zeros gives 0x0201, or 513.
std::uint64_t read_u64_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void write_u64_le(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Each byte is widened to unsigned 32 bits before the shift; a plain p[3] << 24 would work on a
// promoted int and run into its sign bit from 0x80 up.
std::uint32_t read_u32_le(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

// Borrows the bytes without copying, so they must outlive the engine call that uses them. MDB_val
// holds a plain void*, hence the const_cast.
MDB_val val_of(const void* data, std::size_t size) {
  return MDB_val{size, const_cast<void*>(data)};
}

// A transaction aborted unless committed.
class Txn {
 public:
  Txn() = default;
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  // Every early return ends the transaction here, which drops its writes. The read transactions of
  // get also end this way, as they have nothing to commit.
  ~Txn() {
    if (txn_ != nullptr) mdb_txn_abort(txn_);
  }
  DbResult<void> begin(MDB_env* env, bool read_only) {
    const int rc = mdb_txn_begin(env, nullptr, read_only ? MDB_RDONLY : 0, &txn_);
    if (rc != MDB_SUCCESS) {
      // Null after a failed begin, so that the destructor has nothing to abort.
      txn_ = nullptr;
      return common::err(engine_error(DbError::Kind::kTransaction, rc));
    }
    return {};
  }
  DbResult<void> commit() {
    const int rc = mdb_txn_commit(txn_);
    // mdb_txn_commit frees the transaction even when it fails, so the pointer is cleared before
    // the result is looked at; otherwise the destructor would abort a freed handle.
    txn_ = nullptr;
    if (rc != MDB_SUCCESS) return common::err(engine_error(DbError::Kind::kCommit, rc));
    return {};
  }
  MDB_txn* get() const { return txn_; }

 private:
  MDB_txn* txn_ = nullptr;
};

// Opens or creates the table inside the caller's write transaction, then compares its type names
// with its entry in `types`. A table without an entry gets one; a stored "MerkleHash:MerkleHash"
// where "MerkleHash:FileShardRef" is expected is an error. The caller has not committed yet, so a
// failure also undoes a table created just now.
DbResult<MDB_dbi> open_table(MDB_txn* txn, const char* name, MDB_dbi types,
                             const std::string& type_names) {
  MDB_dbi dbi = 0;
  int rc = mdb_dbi_open(txn, name, MDB_CREATE, &dbi);
  if (rc != MDB_SUCCESS) return common::err(engine_error(DbError::Kind::kTable, rc));
  MDB_val key = val_of(name, std::strlen(name));
  MDB_val stored;
  rc = mdb_get(txn, types, &key, &stored);
  if (rc == MDB_NOTFOUND) {
    MDB_val value = val_of(type_names.data(), type_names.size());
    rc = mdb_put(txn, types, &key, &value, 0);
    if (rc != MDB_SUCCESS) return common::err(engine_error(DbError::Kind::kStorage, rc));
    return dbi;
  }
  if (rc != MDB_SUCCESS) return common::err(engine_error(DbError::Kind::kStorage, rc));
  // Points straight into the database's memory, which holds only while the transaction is open and
  // has not written again; the error text below takes a copy.
  const std::string_view have(static_cast<const char*>(stored.mv_data), stored.mv_size);
  if (have != type_names) {
    return common::err(DbError{DbError::Kind::kTable, 0,
                               fmt::format("table {} has types {}, expected {}", name, have,
                                           type_names)});
  }
  return dbi;
}

// An entry can outlive its handle: an expired one stays until a cache miss sweeps it out, so
// finding a key does not prove that the database is open.
struct DbCache {
  std::mutex mu;
  std::map<std::string, std::weak_ptr<DedupDb>> handles;
};

// Allocated on the first call and not deleted, so the cache stays usable while other static
// objects are destroyed at exit.
DbCache& DB_CACHE() {
  static DbCache* cache = new DbCache();
  return *cache;
}

}  // namespace

std::string DbError::debug() const {
  // Indexed by the numeric value of Kind, so the order must match the enum, and a new kind needs
  // its name at the same position.
  static constexpr const char* kNames[] = {"Open", "Transaction", "Table", "Storage", "Commit"};
  std::string quoted = "\"";
  for (char c : message) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return fmt::format("{} {{ code: {}, message: {} }}", kNames[static_cast<int>(kind)], code,
                     quoted);
}

DedupDbHash to_db_hash(const core::DataHash& h) { return h.to_bytes(); }

core::DataHash from_db_hash(std::span<const std::uint8_t, 32> bytes) {
  return core::DataHash::from_bytes(bytes);
}

// decode reads back the same positions (0, 32 and 40), so the two change together; a different
// kSize would make get reject the entries already stored.
std::array<std::uint8_t, FileShardRef::kSize> FileShardRef::encode() const {
  std::array<std::uint8_t, kSize> out{};
  shard_hash.copy_to(std::span<std::uint8_t, 32>(out.data(), 32));
  write_u64_le(out.data() + 32, offset);
  write_u64_le(out.data() + 40, length);
  return out;
}

FileShardRef FileShardRef::decode(std::span<const std::uint8_t, kSize> bytes) {
  return FileShardRef{core::DataHash::from_bytes(bytes.first<32>()), read_u64_le(&bytes[32]),
                      read_u64_le(&bytes[40])};
}

DbResult<std::shared_ptr<DedupDb>> DedupDb::open(const fs::path& path) {
  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc != MDB_SUCCESS) return common::err(engine_error(DbError::Kind::kOpen, rc));
  // Counts the two data tables plus the table of type names. LMDB takes this limit only before the
  // environment is opened, and one more named table would need a higher number.
  rc = mdb_env_set_maxdbs(env, 3);
  if (rc == MDB_SUCCESS) rc = mdb_env_set_mapsize(env, kMapSize);
  // One file (plus the engine's lock file beside it); read transactions may move between
  // threads.
  if (rc == MDB_SUCCESS) rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0644);
  if (rc != MDB_SUCCESS) {
    // An environment that failed to open must still be closed, to free what mdb_env_create
    // allocated.
    mdb_env_close(env);
    return common::err(engine_error(DbError::Kind::kOpen, rc));
  }
  return std::shared_ptr<DedupDb>(new DedupDb(path, env));
}

DedupDb::~DedupDb() { mdb_env_close(env_); }

// Concurrent first calls wait on the lock, and the later ones then find prepared_ set. LMDB also
// forbids mdb_dbi_open in two transactions of a process at once. After a failure prepared_ stays
// false, so the next call tries again from the start.
DbResult<void> DedupDb::prepare_tables() {
  std::lock_guard lock(prepare_mu_);
  if (prepared_.load(std::memory_order_acquire)) return {};
  Txn txn;
  if (auto r = txn.begin(env_, false); !r.ok()) return r;
  MDB_dbi types = 0;
  const int rc = mdb_dbi_open(txn.get(), kTableTypesTable, MDB_CREATE, &types);
  if (rc != MDB_SUCCESS) return common::err(engine_error(DbError::Kind::kTable, rc));
  auto dedup = open_table(txn.get(), kGlobalDedupTable, types,
                          fmt::format("{}:{}", kHashTypeName, kHashTypeName));
  if (!dedup.ok()) return common::err(std::move(dedup).error());
  auto files = open_table(txn.get(), kFileToShardTable, types,
                          fmt::format("{}:{}", kHashTypeName, kFileShardRefTypeName));
  if (!files.ok()) return common::err(std::move(files).error());
  if (auto r = txn.commit(); !r.ok()) return r;
  // Table handles opened in a transaction are usable by others only after it commits, so the
  // fields are filled here and not earlier. prepared_ comes last: a thread that sees it true may
  // then read both.
  global_dedup_ = *dedup;
  file_to_shard_ = *files;
  prepared_.store(true, std::memory_order_release);
  return {};
}

// An absent key gives an empty optional, not an error. A value whose size differs from `width` is
// an error, which lets both callers lay fixed-size spans over the result without checking again.
DbResult<std::optional<std::vector<std::uint8_t>>> DedupDb::get(unsigned dbi,
                                                                const DedupDbHash& key,
                                                                std::size_t width) {
  if (!prepared_.load(std::memory_order_acquire)) return common::err(DbError{DbError::Kind::kTable, 0, "tables not prepared"});
  Txn txn;
  if (auto r = txn.begin(env_, true); !r.ok()) return common::err(std::move(r).error());
  MDB_val k = val_of(key.data(), key.size());
  MDB_val v;
  const int rc = mdb_get(txn.get(), dbi, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<std::vector<std::uint8_t>>();
  if (rc != MDB_SUCCESS) return common::err(engine_error(DbError::Kind::kStorage, rc));
  if (v.mv_size != width) {
    return common::err(DbError{DbError::Kind::kStorage, 0,
                               fmt::format("stored value of {} bytes, expected {}", v.mv_size,
                                           width)});
  }
  const auto* p = static_cast<const std::uint8_t*>(v.mv_data);
  // Copied because the value lies in the mapped file and is valid only until the transaction ends,
  // which happens on return.
  return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(p, p + width));
}

DbResult<std::optional<core::DataHash>> DedupDb::get_shard_for_chunk(const core::DataHash& chunk) {
  auto v = get(global_dedup_, to_db_hash(chunk), 32);
  if (!v.ok()) return common::err(std::move(v).error());
  if (!*v) return std::optional<core::DataHash>();
  return std::optional<core::DataHash>(
      from_db_hash(std::span<const std::uint8_t, 32>((*v)->data(), 32)));
}

DbResult<std::optional<FileShardRef>> DedupDb::get_file_ref(const core::DataHash& file) {
  auto v = get(file_to_shard_, to_db_hash(file), FileShardRef::kSize);
  if (!v.ok()) return common::err(std::move(v).error());
  if (!*v) return std::optional<FileShardRef>();
  return std::optional<FileShardRef>(FileShardRef::decode(
      std::span<const std::uint8_t, FileShardRef::kSize>((*v)->data(), FileShardRef::kSize)));
}

// Put flag 0 overwrites, so a chunk known from another shard moves to this one, and of two entries
// in `files` with the same hash the later wins. An error part-way returns before the commit, and
// the puts already made are dropped with the transaction.
DbResult<void> DedupDb::record_shard(const core::DataHash& shard_hash,
                                     const std::vector<core::DataHash>& chunks,
                                     const std::vector<FileRecordLocation>& files) {
  if (!prepared_.load(std::memory_order_acquire)) return common::err(DbError{DbError::Kind::kTable, 0, "tables not prepared"});
  Txn txn;
  if (auto r = txn.begin(env_, false); !r.ok()) return r;
  const DedupDbHash shard = to_db_hash(shard_hash);
  for (const core::DataHash& c : chunks) {
    const DedupDbHash key = to_db_hash(c);
    MDB_val k = val_of(key.data(), key.size());
    MDB_val v = val_of(shard.data(), shard.size());
    const int rc = mdb_put(txn.get(), global_dedup_, &k, &v, 0);
    if (rc != MDB_SUCCESS) return common::err(engine_error(DbError::Kind::kStorage, rc));
  }
  for (const FileRecordLocation& f : files) {
    const DedupDbHash key = to_db_hash(f.file_hash);
    const auto value = FileShardRef{shard_hash, f.offset, f.length}.encode();
    MDB_val k = val_of(key.data(), key.size());
    MDB_val v = val_of(value.data(), value.size());
    const int rc = mdb_put(txn.get(), file_to_shard_, &k, &v, 0);
    if (rc != MDB_SUCCESS) return common::err(engine_error(DbError::Kind::kStorage, rc));
  }
  return txn.commit();
}

DbResult<std::shared_ptr<DedupDb>> get_or_open_db(const fs::path& path) {
  DbCache& cache = DB_CACHE();
  std::lock_guard lock(cache.mu);
  auto log = core::vek_logger();
  const std::string key = path.string();
  if (auto it = cache.handles.find(key); it != cache.handles.end()) {
    // lock() gives either a strong reference, which keeps the database open for this caller, or
    // null once the last holder is gone; null falls through to a fresh open.
    if (auto handle = it->second.lock()) {
      log->trace("DB_CACHE hit path={}", core::quoted_path(path));
      return handle;
    }
  }
  // Sweeps the dead entries of all paths, so that the map does not keep growing with paths no
  // longer in use.
  std::erase_if(cache.handles, [](const auto& entry) { return entry.second.expired(); });
  log->trace("DB_CACHE miss path={}", core::quoted_path(path));
  auto opened = DedupDb::open(path);
  if (!opened.ok()) return opened;
  // Reached only after a successful open, so a failed one leaves no entry behind.
  cache.handles[key] = *opened;
  return opened;
}

void release_db(std::shared_ptr<DedupDb>& handle) {
  if (!handle) return;
  DbCache& cache = DB_CACHE();
  std::lock_guard lock(cache.mu);
  // Moved out under the lock, so that of two last clients releasing at once, the second sees a
  // count of 1. The cache's weak reference is not counted, and get_or_open_db cannot add a holder
  // meanwhile, since it needs the same lock.
  std::shared_ptr<DedupDb> taken = std::move(handle);
  if (taken.use_count() == 1) {
    auto it = cache.handles.find(taken->path().string());
    // Only this handle's own entry: another open of the path may have replaced it.
    if (it != cache.handles.end() && it->second.lock() == taken) cache.handles.erase(it);
  }
  // Closes the database when this was the last holder, still under the cache lock, so that a
  // concurrent open of the path never overlaps with the close.
  taken.reset();
}

bool db_cache_holds(const fs::path& path) {
  DbCache& cache = DB_CACHE();
  std::lock_guard lock(cache.mu);
  auto it = cache.handles.find(path.string());
  return it != cache.handles.end() && !it->second.expired();
}

api::ClientError map_db_error(const DbError& error) {
  std::string text = fmt::format("Global shard dedup database error: {}", error.debug());
  core::vek_logger()->warn("{}", text);
  return api::ClientError::other(std::move(text));
}

// Walks the records from just after the header. Each record's first entry gives the hash, flags
// and segment count, which is enough to work out its length and step to the next; the segments
// themselves are not looked at.
api::ClientResult<std::vector<FileRecordLocation>> list_shard_file_records(
    std::span<const std::uint8_t> shard) {
  const auto short_input = [] {
    return common::err(api::ClientError(core::CoreError(core::IoError::unexpected_eof())));
  };
  // Only the tag's length is required at first, so that input shorter than a header but with a
  // different tag is reported as a wrong format, not as short.
  if (shard.size() < core::MDB_SHARD_HEADER_TAG.size()) return short_input();
  if (!std::equal(core::MDB_SHARD_HEADER_TAG.begin(), core::MDB_SHARD_HEADER_TAG.end(),
                  shard.begin())) {
    return common::err(api::ClientError(core::CoreError(core::CoreError::ShardVersion{
        "File does not appear to be a valid Ruduvu ZI Shard file (Wrong Magic Number)."})));
  }
  if (shard.size() < core::MDB_SHARD_HEADER_SIZE) return short_input();

  std::vector<FileRecordLocation> out;
  std::uint64_t pos = core::MDB_SHARD_HEADER_SIZE;
  // `pos` cannot exceed the size: the header check ensures it for the first pass and the clamp at
  // the bottom for later ones. Without them this unsigned subtraction could wrap and the loop
  // would read past the end.
  while (shard.size() - pos >= core::kShardEntrySize) {
    const std::uint8_t* entry = shard.data() + pos;
    // A hash of 32 bytes of 0xFF ends the list; what follows is not read as file records.
    if (std::all_of(entry, entry + 32, [](std::uint8_t b) { return b == 0xFF; })) break;
    const std::uint32_t flags = read_u32_le(entry + 32);
    const std::uint64_t n = read_u32_le(entry + 36);
    // One entry for the record's head, one per segment, a second per segment with verification,
    // and one for metadata: 3 segments with both flags give 1 + 6 + 1 = 8. `n` is 64 bits wide so
    // that doubling a large count cannot overflow, and zero segments still give 1, so the walk
    // moves on.
    const std::uint64_t entries = 1 + n * ((flags & core::kFileFlagWithVerification) ? 2 : 1) +
                                  ((flags & core::kFileFlagWithMetadataExt) ? 1 : 0);
    const std::uint64_t length = entries * core::kShardEntrySize;
    out.push_back(FileRecordLocation{
        core::DataHash::from_bytes(std::span<const std::uint8_t, 32>(entry, 32)), pos, length});
    pos = std::min<std::uint64_t>(pos + length, shard.size());
  }
  return out;
}

api::ClientResult<std::optional<std::pair<core::MDBFileInfo, core::DataHash>>>
get_file_info_from_table(DedupDb& db, const fs::path& shard_dir, const core::DataHash& file_hash) {
  using Answer = std::optional<std::pair<core::MDBFileInfo, core::DataHash>>;
  auto ref = db.get_file_ref(file_hash);
  if (!ref.ok()) return common::err(map_db_error(ref.error()));
  if (!*ref) return Answer();
  const FileShardRef& r = **ref;

  const auto io = [](core::IoError e) {
    return common::err(api::ClientError(api::ClientError::IOError{std::move(e)}));
  };
  auto file = core::FileReader::open(shard_dir / core::shard_file_name(r.shard_hash));
  if (!file.ok()) return io(std::move(file).error());
  // The length comes from the database: it is checked against the file before anything is
  // allocated for it.
  auto size = (*file)->seek(core::SeekFrom::end(0));
  if (!size.ok()) return io(std::move(size).error());
  // Comparing with the space left after the offset avoids the sum of offset and length, which
  // could overflow. With size 1000, offset 900 and length 200, 200 exceeds the 100 left and the
  // read is refused.
  if (r.offset > *size || r.length > *size - r.offset) return io(core::IoError::unexpected_eof());
  if (auto s = (*file)->seek(core::SeekFrom::start(r.offset)); !s.ok()) {
    return io(std::move(s).error());
  }
  std::vector<std::uint8_t> bytes(r.length);
  if (auto rd = core::read_exact(**file, bytes); !rd.ok()) return io(std::move(rd).error());
  auto view = core::MDBFileInfoView::make(
      std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
  if (!view.ok()) return io(std::move(view).error());
  return Answer(std::pair(core::MDBFileInfo::from_view(*view), r.shard_hash));
}

api::ClientResult<void> record_shard_in_db(DedupDb& db, const core::DataHash& shard_hash,
                                           const std::vector<core::DataHash>& eligible_chunks,
                                           std::span<const std::uint8_t> shard_bytes) {
  // Parsed first, so that bytes that are not a shard fail before the database is touched.
  auto files = list_shard_file_records(shard_bytes);
  if (!files.ok()) return common::err(std::move(files).error());
  if (auto r = db.record_shard(shard_hash, eligible_chunks, *files); !r.ok()) {
    return common::err(map_db_error(r.error()));
  }
  return {};
}

}  // namespace vek::simulation
