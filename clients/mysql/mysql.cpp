#include "clients/mysql/mysql.h"

#include <errmsg.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/strings.h"
#include "core/time.h"

namespace tavrin::clients::mysql {
namespace {

// Prepared statements kept per connection. The upsert of a table needs two
// (full chunks and the last one), and a few tables are written at once.
constexpr size_t kMaxStatements = 8;
// Rows as large as the server may send; the client refuses larger packets.
constexpr unsigned long kClientMaxPacket = 1UL << 30;
constexpr unsigned kDefaultConnectTimeout = 10;
// Shorter than the normal limit, as Cancel blocks its caller while it opens a second connection.
constexpr unsigned kCancelConnectTimeout = 5;

// mysql_library_init is not thread-safe, so the first connections, perhaps opened on several
// threads, must pass through one call_once.
void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

ErrorKind kindOf(unsigned code) {
  switch (code) {
    case kErrDupEntry:
    case 1216:  // ER_NO_REFERENCED_ROW
    case 1217:  // ER_ROW_IS_REFERENCED
    case 1451:
    case 1452:
      return ErrorKind::kConflict;
    case 3819:  // ER_CHECK_CONSTRAINT_VIOLATED (MySQL)
    case 4025:  // ER_CONSTRAINT_FAILED (MariaDB's CHECK)
      return ErrorKind::kConflict;
    case 1049:  // ER_BAD_DB_ERROR
    case 1146:  // ER_NO_SUCH_TABLE
      return ErrorKind::kNotFound;
    // A statement the server refuses as written: its syntax, a column it
    // names, a key or constraint it cannot build.
    case 1005:  // ER_CANT_CREATE_TABLE (a foreign key InnoDB refuses, errno 150)
    case 1054:  // ER_BAD_FIELD_ERROR
    case 1064:  // ER_PARSE_ERROR
    case 1071:  // ER_TOO_LONG_KEY
    case 1089:  // ER_WRONG_SUB_KEY
    case 1166:  // ER_WRONG_COLUMN_NAME
    case 1167:  // ER_WRONG_KEY_COLUMN
    case 1170:  // ER_BLOB_KEY_WITHOUT_LENGTH
    case 1214:  // ER_TABLE_CANT_HANDLE_FT
    case 1215:  // ER_CANNOT_ADD_FOREIGN
    case 1221:  // ER_WRONG_USAGE
    case 1252:  // ER_SPATIAL_CANT_HAVE_NULL
    case 1305:  // ER_SP_DOES_NOT_EXIST
    case 1822:  // ER_FK_NO_INDEX_PARENT
    case 1825:  // ER_FK_COLUMN_NOT_NULL
    case 1901:  // ER_GENERATED_COLUMN_FUNCTION_IS_NOT_ALLOWED (MariaDB: a CHECK's function)
    case 3780:  // ER_FK_INCOMPATIBLE_COLUMNS
    case 3813:  // ER_CHECK_CONSTRAINT_REFERS_UNKNOWN_COLUMN
    case 3814:  // ER_CHECK_CONSTRAINT_NAMED_FUNCTION_IS_NOT_ALLOWED
    case 3815:  // ER_CHECK_CONSTRAINT_FUNCTION_IS_NOT_ALLOWED
    case 3818:  // ER_CHECK_CONSTRAINT_REFERS_AUTO_INCREMENT_COLUMN
      return ErrorKind::kInvalid;
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_UNKNOWN_HOST:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
      return ErrorKind::kUnavailable;
    default:
      return ErrorKind::kInternal;
  }
}

// Tells whether the connection is unusable after this error, which is a different question from
// its kind: CR_COMMANDS_OUT_OF_SYNC is reported as kInternal, yet it counts as lost because the
// protocol state can't be relied on any more.
bool lostConnection(unsigned code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_COMMANDS_OUT_OF_SYNC ||
         code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR;
}

// "Error 1146 (42S02): Table 'shop.x' doesn't exist". The client library words
// a failed TCP connection with a bare errno: ECONNREFUSED, or EINPROGRESS when
// the refusal ends its non-blocking connect ("... (115)"), and ETIMEDOUT; they
// are spelled out.
Error makeError(unsigned code, const char* state, const char* message) {
  std::string text(message ? message : "unknown mysql error");
  if (code == CR_CONN_HOST_ERROR || code == CR_CONNECTION_ERROR) {
    if (text.ends_with("(111)") || text.ends_with("(115)")) text += ": Connection refused";
    else if (text.ends_with("(110)")) text += ": Connection timed out";
  }
  return Error(kindOf(code), fmt::format("Error {} ({}): {}", code, state && *state ? state : "HY000", text));
}

// Must run between mysql_init and mysql_real_connect, as these options take effect when
// connecting. Open and Cancel share it, so the cancelling connection uses the same transport and
// TLS mode as the one it helps. Read and write timeouts of 0 are not set, which leaves the
// library's own defaults.
void applyOptions(MYSQL* m, const ConnectArgs& args, unsigned connect_timeout) {
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  if (args.read_timeout_seconds > 0) {
    unsigned t = static_cast<unsigned>(args.read_timeout_seconds);
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &t);
  }
  if (args.write_timeout_seconds > 0) {
    unsigned t = static_cast<unsigned>(args.write_timeout_seconds);
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &t);
  }
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, args.charset.c_str());
  // Set explicitly because the client library otherwise takes the host name "localhost" to mean
  // the unix socket, even when TCP was asked for.
  unsigned protocol = args.socket.empty() ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  unsigned long packet = kClientMaxPacket;
  mysql_optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &packet);
  if (args.tls != Tls::kOff) {
    // No key or certificate files are given; the call is made to turn TLS on.
    mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Without the enforce option the connection may go on unencrypted if the server has no TLS,
    // which is what kPreferred allows and the stricter modes do not.
    if (args.tls != Tls::kPreferred) {
      my_bool enforce = 1;
      mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &enforce);
    }
    my_bool verify = args.tls == Tls::kVerify ? 1 : 0;
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }
}

// A socket path excludes host and port, so those are passed as null and 0. A null database
// connects without choosing one. The final 0 leaves multi-statement mode off, so one call can
// carry only one statement.
MYSQL* connectHandle(MYSQL* m, const ConnectArgs& args) {
  return mysql_real_connect(m, args.socket.empty() ? args.host.c_str() : nullptr, args.user.c_str(),
                            args.password.c_str(), args.database.empty() ? nullptr : args.database.c_str(),
                            args.socket.empty() ? args.port : 0, args.socket.empty() ? nullptr : args.socket.c_str(),
                            0);
}

}  // namespace

// ---- Rows

bool Rows::Next() {
  // A statement without a result set, such as an INSERT, leaves res_ null and so reads as no rows.
  if (!res_) return false;
  row_ = mysql_fetch_row(res_.get());
  if (!row_) return false;
  // The lengths are needed because a value may contain zero bytes. Both the row and its lengths
  // belong to the result and hold only for the current row.
  lengths_ = mysql_fetch_lengths(res_.get());
  return true;
}

// ---- StmtRows

namespace {

// Bytes a text column's buffer starts with; a longer value grows it.
constexpr size_t kStartBuffer = 256;

bool temporalType(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIME:
      return true;
    default:
      return false;
  }
}

// A date or time as the server writes it in the text protocol: the column's
// own number of fractional digits, hours of a TIME past 24 and signed.
void temporalText(const MYSQL_TIME& t, const MYSQL_FIELD& f, std::string& out) {
  out.clear();
  const bool date = f.type == MYSQL_TYPE_DATE || f.type == MYSQL_TYPE_NEWDATE;
  int64_t hours = t.hour;
  if (f.type == MYSQL_TYPE_TIME) {
    if (t.neg) out += '-';
    hours += static_cast<int64_t>(t.day) * 24;
  } else {
    AppendDate(out, t.year, static_cast<int>(t.month), static_cast<int>(t.day));
    if (date) return;
    out += ' ';
  }
  AppendClock(out, hours, static_cast<int>(t.minute), static_cast<int>(t.second));
  const unsigned digits = f.decimals <= 6 ? f.decimals : (t.second_part != 0 ? 6 : 0);
  if (digits == 0) return;
  AppendFractionDigits(out, static_cast<int32_t>(t.second_part % 1000000 * 1000), static_cast<int>(digits));
}

}  // namespace

// Goes through the assignment, whose close() looks at stmt_ and meta_, so both must start out
// null.
StmtRows::StmtRows(StmtRows&& o) noexcept { *this = std::move(o); }

StmtRows& StmtRows::operator=(StmtRows&& o) noexcept {
  if (this == &o) return *this;
  close();
  conn_ = std::exchange(o.conn_, nullptr);
  stmt_ = std::exchange(o.stmt_, nullptr);
  meta_ = std::exchange(o.meta_, nullptr);
  fields_ = std::exchange(o.fields_, nullptr);
  columns_ = std::move(o.columns_);
  // binds_ points into the elements of columns_ and their buffers. Moving the vectors hands over
  // their heap storage, so those addresses, which the statement also holds, stay valid.
  binds_ = std::move(o.binds_);
  failed_ = std::move(o.failed_);
  done_ = o.done_;
  return *this;
}

StmtRows::~StmtRows() { close(); }

void StmtRows::close() {
  // The exchange leaves null behind, so a second close(), for instance from the destructor, does
  // nothing.
  if (meta_) mysql_free_result(std::exchange(meta_, nullptr));
  // Closing reads past the rows not read, so the connection can run the next statement.
  if (stmt_) mysql_stmt_close(std::exchange(stmt_, nullptr));
}

void StmtRows::bind() {
  const unsigned n = mysql_num_fields(meta_);
  // Sized once before any address is taken; resizing columns_ later would leave the binds pointing
  // at freed memory.
  columns_.resize(n);
  binds_.assign(n, MYSQL_BIND{});
  for (unsigned c = 0; c < n; ++c) {
    const MYSQL_FIELD& f = fields_[c];
    Column& col = columns_[c];
    MYSQL_BIND& b = binds_[c];
    b.is_null = &col.null;
    b.length = &col.length;
    b.error = &col.error;
    switch (f.type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_YEAR:
      case MYSQL_TYPE_LONGLONG:
        // Integers are all fetched as 64-bit values. An unsigned INT such as 4294967295 still fits
        // int64_t, so only an unsigned BIGINT needs the kUint form.
        col.form = f.type == MYSQL_TYPE_LONGLONG && (f.flags & UNSIGNED_FLAG) ? Form::kUint : Form::kInt;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.is_unsigned = (f.flags & UNSIGNED_FLAG) ? 1 : 0;
        b.buffer = &col.number;
        break;
      case MYSQL_TYPE_FLOAT:
        col.form = Form::kFloat;
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &col.number;
        break;
      case MYSQL_TYPE_DOUBLE:
        col.form = Form::kDouble;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &col.number;
        break;
      default:
        // Whatever has no numeric case above is read as text, DECIMAL included, which keeps its
        // exact digits.
        col.form = Form::kText;
        if (temporalType(f.type)) {
          col.temporal = true;
          b.buffer_type = f.type == MYSQL_TYPE_NEWDATE ? MYSQL_TYPE_DATE : f.type;
          b.buffer = &col.time;
          b.buffer_length = sizeof col.time;
        } else {
          col.buffer.resize(kStartBuffer);
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = col.buffer.data();
          b.buffer_length = col.buffer.size();
        }
    }
  }
}

// Gives up a result without reading the rest of it. Cutting the connection spares close() from
// reading past the remaining rows, at the price of the whole connection, which is marked broken
// first. A result already read to its end leaves the connection usable.
void StmtRows::Abandon() {
  if (!stmt_ || done_ || !conn_) return;
  conn_->broken_ = true;
  mariadb_cancel(conn_->mysql_);
  done_ = true;
}

bool StmtRows::Next() {
  if (!stmt_ || !meta_ || failed_ || done_) {
    done_ = true;
    return false;
  }
  const int rc = mysql_stmt_fetch(stmt_);
  if (rc == MYSQL_NO_DATA) {
    done_ = true;
    return false;
  }
  // Truncation is expected here: it only says that some value did not fit its buffer, and the loop
  // below deals with that.
  if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) {
    failed_ = conn_->Interpreted(conn_->StmtError(stmt_));
    done_ = true;
    return false;
  }
  // A value longer than its column's buffer is fetched again whole, into the
  // buffer grown to hold it; later rows are read into the larger buffer.
  bool grown = false;
  for (unsigned c = 0; c < columns_.size(); ++c) {
    Column& col = columns_[c];
    if (col.null || col.form != Form::kText) continue;
    if (col.temporal) {
      temporalText(col.time, fields_[c], col.text);
      continue;
    }
    // length is the value's full size even when less was copied. A 1000-byte value in a 256-byte
    // buffer gives 1000 here, so the buffer grows and the value is read again from offset 0.
    if (col.length <= col.buffer.size()) continue;
    col.buffer.resize(col.length);
    MYSQL_BIND& b = binds_[c];
    b.buffer = col.buffer.data();
    b.buffer_length = col.buffer.size();
    if (mysql_stmt_fetch_column(stmt_, &b, c, 0) != 0) {
      failed_ = conn_->Interpreted(conn_->StmtError(stmt_));
      done_ = true;
      return false;
    }
    grown = true;
  }
  // The statement keeps its own copy of the binds, which still names the old buffers, so it must
  // be given the new ones before the next fetch.
  if (grown && mysql_stmt_bind_result(stmt_, binds_.data()) != 0) {
    failed_ = conn_->StmtError(stmt_);
    done_ = true;
    return false;
  }
  return true;
}

// NULL and an empty string both give an empty view. The view points into the column and is valid
// only until the next call of Next(). Numeric columns keep their value in number, not here.
std::string_view StmtRows::Get(int c) const {
  const Column& col = columns_[static_cast<size_t>(c)];
  if (col.null) return {};
  if (col.temporal) return col.text;
  return {col.buffer.data(), col.length};
}

// ---- Conn

Conn::~Conn() {
  // Statements are closed while the connection is still open, so the server can be told to release
  // them too.
  for (auto& [sql, stmt] : statements_) mysql_stmt_close(stmt);
  if (mysql_) mysql_close(mysql_);
}

Result<std::unique_ptr<Conn>> Conn::Open(const Context& ctx, const ConnectArgs& args,
                                         std::span<const std::string> setup) {
  if (ctx.Done()) return Unexpected(ctx.Err());
  initLibrary();
  MYSQL* raw = mysql_init(nullptr);
  if (!raw) return Fail(ErrorKind::kInternal, "mysql: out of memory");
  std::unique_ptr<Conn> conn(new Conn(raw, args));  // owns raw on every way out
  unsigned timeout = args.connect_timeout_seconds > 0 ? static_cast<unsigned>(args.connect_timeout_seconds)
                                                      : kDefaultConnectTimeout;
  applyOptions(raw, args, timeout);
  // A server's request for a file of this machine (LOAD DATA LOCAL INFILE) is
  // refused: nothing here sends files.
  unsigned local_infile = 0;
  mysql_optionsv(raw, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  if (!connectHandle(raw, args)) return Unexpected(conn->LastError());
  // The connect call does not watch the context, only its timeout, so the context is looked at
  // again before more round trips are made.
  if (ctx.Done()) return Unexpected(ctx.Err());
  conn->thread_id_ = mysql_thread_id(raw);
  // With "SYSTEM" nothing is sent and the session keeps the zone the server gave it.
  if (args.time_zone != "SYSTEM") {
    if (auto r = conn->Exec("SET time_zone = '" + args.time_zone + "'"); !r) return Unexpected(std::move(r.error()));
  }
  {
    auto rows = conn->Query("SELECT @@max_allowed_packet");
    if (!rows) return Unexpected(std::move(rows.error()));
    int64_t packet = 0;
    // A missing or unreadable answer is no error; max_packet_ then keeps the value it had.
    if (rows->Next() && ParseInt64(rows->Get(0), packet) && packet > 0) conn->max_packet_ = static_cast<uint64_t>(packet);
  }
  // Runs last, so these statements see the session already set up and can override it. One failure
  // discards the connection.
  for (const auto& sql : setup) {
    if (auto r = conn->Exec(sql); !r) return Unexpected(std::move(r.error()));
  }
  return conn;
}

// Call it directly after the failing call, since the next call on the handle replaces the error it
// reads.
Error Conn::LastError() {
  const unsigned code = mysql_errno(mysql_);
  if (lostConnection(code)) broken_ = true;
  return makeError(code, mysql_sqlstate(mysql_), mysql_error(mysql_));
}

Error Conn::StmtError(MYSQL_STMT* stmt) {
  const unsigned code = mysql_stmt_errno(stmt);
  if (lostConnection(code)) broken_ = true;
  return makeError(code, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

// A statement stopped by a cancel fails with a server or network error; if the lease's context has
// ended, its error is the one the caller should see. The original error is built before this runs,
// so broken_ is set even when that error is dropped.
Error Conn::Interpreted(Error e) const {
  if (const Context* ctx = lease_context(); ctx && ctx->Done()) return ctx->Err();
  return e;
}

Result<Rows> Conn::Query(std::string_view sql) {
  if (const Context* ctx = lease_context(); ctx && ctx->Done()) return Unexpected(ctx->Err());
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) return Unexpected(Interpreted(LastError()));
  Rows rows;
  // Copies the whole result to the client, which frees the connection for another statement while
  // the Rows are still being read.
  rows.res_.reset(mysql_store_result(mysql_));
  if (!rows.res_) {
    // A null result has two meanings: with a field count above 0 reading the rows failed, with 0
    // the statement simply returns none.
    if (mysql_field_count(mysql_) != 0) return Unexpected(Interpreted(LastError()));
    rows.affected_ = mysql_affected_rows(mysql_);
    return rows;
  }
  rows.columns_ = mysql_num_fields(rows.res_.get());
  rows.fields_ = mysql_fetch_fields(rows.res_.get());
  return rows;
}

Result<uint64_t> Conn::Exec(std::string_view sql) {
  auto rows = Query(sql);
  if (!rows) return Unexpected(std::move(rows.error()));
  return rows->Affected();
}

// Finds a statement by its exact text or prepares it. The list is kept with the most recently used
// first, so when a ninth text arrives the one unused for longest is closed. The list owns the
// handle returned, which may be gone after a later call with another text.
Result<MYSQL_STMT*> Conn::prepare(const std::string& sql) {
  for (auto it = statements_.begin(); it != statements_.end(); ++it) {
    if (it->first != sql) continue;
    statements_.splice(statements_.begin(), statements_, it);
    return it->second;
  }
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (!stmt) return Unexpected(LastError());
  my_bool update_max = 1;
  // Makes mysql_stmt_store_result work out each column's longest value, which Select uses to size
  // its buffers.
  mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
    Error e = StmtError(stmt);
    mysql_stmt_close(stmt);
    return Unexpected(Interpreted(std::move(e)));
  }
  statements_.emplace_front(sql, stmt);
  if (statements_.size() > kMaxStatements) {
    mysql_stmt_close(statements_.back().second);
    statements_.pop_back();
  }
  return stmt;
}

void Conn::dropStatement(MYSQL_STMT* stmt) {
  for (auto it = statements_.begin(); it != statements_.end(); ++it) {
    if (it->second != stmt) continue;
    mysql_stmt_close(stmt);
    statements_.erase(it);
    return;
  }
}

Result<MYSQL_STMT*> Conn::executePrepared(const std::string& sql, std::span<const Param> params) {
  if (const Context* ctx = lease_context(); ctx && ctx->Done()) return Unexpected(ctx->Err());
  auto prepared = prepare(sql);
  if (!prepared) return prepared;
  MYSQL_STMT* stmt = *prepared;
  // The library reads as many binds as the statement has parameters, so a shorter list would be
  // read past its end.
  if (mysql_stmt_param_count(stmt) != params.size())
    return Fail(ErrorKind::kInternal, "statement takes {} parameters, {} given", mysql_stmt_param_count(stmt),
                params.size());
  // The binds point straight at the caller's values without copying them, so params must stay
  // alive until the execute below has sent them. The const_casts are there because the library's
  // input and output binds share one type.
  std::vector<MYSQL_BIND> binds(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    switch (p.kind) {
      case Param::Kind::kNull:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case Param::Kind::kInt:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<int64_t*>(&p.i);
        break;
      case Param::Kind::kUint:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<uint64_t*>(&p.u);
        b.is_unsigned = 1;
        break;
      case Param::Kind::kDouble:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = const_cast<double*>(&p.d);
        break;
      case Param::Kind::kText:
      case Param::Kind::kBytes:
        b.buffer_type = p.kind == Param::Kind::kText ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
        b.buffer = const_cast<char*>(p.s.data());
        b.buffer_length = p.s.size();
        break;
      case Param::Kind::kDateTime:
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = const_cast<MYSQL_TIME*>(p.t);
        b.buffer_length = sizeof(MYSQL_TIME);
        break;
    }
  }
  if (!params.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) {
    Error e = StmtError(stmt);
    dropStatement(stmt);
    return Unexpected(std::move(e));
  }
  if (mysql_stmt_execute(stmt) != 0) {
    Error e = Interpreted(StmtError(stmt));
    // A statement that failed on a working connection is reset and stays cached for the next use;
    // on a broken one it is closed and forgotten.
    if (broken_) dropStatement(stmt);
    else mysql_stmt_reset(stmt);
    return Unexpected(std::move(e));
  }
  return stmt;
}

// Leaves the result on the server side and reads it as Next() is called, so memory stays small but
// the connection is taken until the rows are finished or closed. The statement is kept out of the
// cache because StmtRows owns and closes it, also on the error returns here.
Result<StmtRows> Conn::Stream(const std::string& sql) {
  if (const Context* ctx = lease_context(); ctx && ctx->Done()) return Unexpected(ctx->Err());
  StmtRows rows;
  rows.conn_ = this;
  rows.stmt_ = mysql_stmt_init(mysql_);
  if (!rows.stmt_) return Unexpected(LastError());
  if (mysql_stmt_prepare(rows.stmt_, sql.data(), sql.size()) != 0 || mysql_stmt_execute(rows.stmt_) != 0)
    return Unexpected(Interpreted(StmtError(rows.stmt_)));
  rows.meta_ = mysql_stmt_result_metadata(rows.stmt_);
  if (!rows.meta_) return rows;
  rows.fields_ = mysql_fetch_fields(rows.meta_);
  rows.bind();
  if (mysql_stmt_bind_result(rows.stmt_, rows.binds_.data()) != 0) return Unexpected(StmtError(rows.stmt_));
  return rows;
}

Result<uint64_t> Conn::Execute(const std::string& sql, std::span<const Param> params) {
  auto stmt = executePrepared(sql, params);
  if (!stmt) return Unexpected(std::move(stmt.error()));
  const uint64_t affected = mysql_stmt_affected_rows(*stmt);
  // Leaves the cached statement ready to run again; the count is read first.
  mysql_stmt_free_result(*stmt);
  return affected;
}

Result<Table> Conn::Select(const std::string& sql, std::span<const Param> params) {
  auto executed = executePrepared(sql, params);
  if (!executed) return Unexpected(std::move(executed.error()));
  MYSQL_STMT* stmt = *executed;
  // Releases the result on every return below, while the statement itself stays in the cache.
  struct FreeResult {
    MYSQL_STMT* s;
    ~FreeResult() { mysql_stmt_free_result(s); }
  } free_result{stmt};
  // Must come before the metadata is read, because max_length is filled in while the rows are
  // stored.
  if (mysql_stmt_store_result(stmt) != 0) return Unexpected(Interpreted(StmtError(stmt)));
  Table out;
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (!meta) return out;
  const unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  std::vector<std::string> buffers(n);
  std::vector<unsigned long> lengths(n);
  std::vector<my_bool> nulls(n);
  std::vector<MYSQL_BIND> binds(n);
  for (unsigned c = 0; c < n; ++c) {
    // At least 65 bytes: a longest value of 10 gives 65, one of 300 gives 301.
    buffers[c].resize(std::max<unsigned long>(fields[c].max_length, 64) + 1);
    std::memset(&binds[c], 0, sizeof binds[c]);
    // Every column is asked for as a string, so the library turns numbers and dates into text.
    binds[c].buffer_type = MYSQL_TYPE_STRING;
    binds[c].buffer = buffers[c].data();
    binds[c].buffer_length = buffers[c].size();
    binds[c].length = &lengths[c];
    binds[c].is_null = &nulls[c];
  }
  mysql_free_result(meta);
  if (mysql_stmt_bind_result(stmt, binds.data()) != 0) return Unexpected(StmtError(stmt));
  while (true) {
    const int st = mysql_stmt_fetch(stmt);
    if (st == MYSQL_NO_DATA) break;
    // Only 1 is a failure. A truncated row goes on to the length check below.
    if (st == 1) return Unexpected(Interpreted(StmtError(stmt)));
    auto& row = out.emplace_back(n);
    for (unsigned c = 0; c < n; ++c) {
      // NULL leaves the row's element without a value, unlike an empty string.
      if (nulls[c]) continue;
      if (lengths[c] <= buffers[c].size()) {
        row[c] = std::string(buffers[c].data(), lengths[c]);
        continue;
      }
      // Longer than the buffer: read the value again into one that fits.
      std::string whole(lengths[c], '\0');
      MYSQL_BIND b;
      std::memset(&b, 0, sizeof b);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = whole.data();
      b.buffer_length = whole.size();
      if (mysql_stmt_fetch_column(stmt, &b, c, 0) != 0) return Unexpected(StmtError(stmt));
      row[c] = std::move(whole);
    }
  }
  return out;
}

std::string Conn::Escape(std::string_view text) const {
  // Room for the worst case, every byte escaped, and the closing zero: "it's" gets 9 bytes and
  // uses 5. No quotes are put around the result.
  std::string out(text.size() * 2 + 1, '\0');
  const unsigned long n = mysql_real_escape_string(mysql_, out.data(), text.data(), text.size());
  out.resize(n);
  return out;
}

// Reads the status flags of the server's last reply, without a round trip. If they can't be read
// the answer is false.
bool Conn::InTransaction() const {
  unsigned status = 0;
  if (mariadb_get_infov(mysql_, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return false;
  return (status & SERVER_STATUS_IN_TRANS) != 0;
}

// The connection itself is busy with the statement to be stopped, so a second one sends the kill
// and mysql_ is not touched. KILL QUERY ends the running statement and leaves its connection open.
// Failures are ignored, so callers can't count on the statement having stopped.
void Conn::Cancel() {
  if (thread_id_ == 0) return;
  MYSQL* m = mysql_init(nullptr);
  if (!m) return;
  applyOptions(m, args_, kCancelConnectTimeout);
  if (connectHandle(m, args_)) {
    const std::string kill = "KILL QUERY " + std::to_string(thread_id_);
    (void)mysql_real_query(m, kill.data(), kill.size());
  }
  mysql_close(m);
}

// No row gives nullopt, which differs from a row of NULLs. The whole result is still fetched, so a
// query that could match many rows should carry its own limit.
Result<std::optional<TextRow>> Conn::FirstRow(std::string_view sql) {
  auto rows = Query(sql);
  if (!rows) return Unexpected(std::move(rows.error()));
  if (!rows->Next()) return std::nullopt;
  TextRow out;
  for (int c = 0; c < rows->ColumnCount(); ++c) out.push_back(rows->GetOptional(c));
  return out;
}

Result<> Conn::Ping() {
  // A failed ping goes through LastError, so a lost connection is also marked broken.
  if (mysql_ping(mysql_) != 0) return Unexpected(LastError());
  return {};
}

// Exec checks the lease's context first, so once that has ended COMMIT is not sent and the
// transaction is still open.
Result<> Conn::CommitTransaction() {
  if (auto r = Exec("COMMIT"); !r) return Unexpected(std::move(r.error()));
  return {};
}

}  // namespace tavrin::clients::mysql
