#include "service.hpp"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "limits.hpp"
#include "secrets.hpp"

namespace lanjian::cloud {

bool validName(std::string_view n) {
  if (n.size() < limits::kNameMin || n.size() > limits::kNameMax) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '.' || c == '-';
  });
}

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The texts the learner sees when a call is refused.
namespace msg {
constexpr const char* kNotObject = "请求格式错误：内容须为 JSON 对象";
constexpr const char* kBadName = "用户名须为 3–32 位字母、数字或 ._-";
constexpr const char* kBadPassword = "密码须为 12–128 位";
constexpr const char* kNameTaken = "该用户名已被占用";
constexpr const char* kWrongLogin = "用户名或密码错误";
constexpr const char* kDisabled = "该账号已停用，请联系管理员";
constexpr const char* kTooManyFailures = "登录失败次数过多，请 15 分钟后再试";
constexpr const char* kUnauthorized = "登录已失效，请重新登录";
constexpr const char* kWrongCurrent = "当前密码错误";
constexpr const char* kProfileChoice = "请填写新用户名或新密码（二选一）";
constexpr const char* kAdminRename = "最高管理员不能修改用户名";
constexpr const char* kBadDate = "日期须为 YYYY-MM-DD 格式";
constexpr const char* kBadKey = "词条编号格式错误";
constexpr const char* kTooManyDates = "一次同步的日期过多";
constexpr const char* kTooManyKeys = "一次同步的词条过多";
constexpr const char* kBadPositions = "词书位置须为 [位置, 版本] 数对的列表";
constexpr const char* kTooManyBooks = "词书位置的数目超出范围";
constexpr const char* kInviteSelf = "不能添加自己为好友";
constexpr const char* kUnknownUser = "找不到该用户";
constexpr const char* kAlreadyLinked = "已是好友或已有待处理的好友申请";
constexpr const char* kUnknownItem = "找不到该好友记录";
constexpr const char* kBadAction = "action 须为 accept 或 remove";
constexpr const char* kAcceptOwn = "只能由对方通过这条申请";
constexpr const char* kAlreadyFriends = "已经是好友";
constexpr const char* kNotFriends = "通过好友申请后才能聊天";
constexpr const char* kBadMessage = "消息须为 1–1000 个字符";
constexpr const char* kNotAdmin = "需要最高管理员权限";
constexpr const char* kDisableAdmin = "不能停用最高管理员";
constexpr const char* kNotFound = "接口不存在";
constexpr const char* kInternal = "服务器内部错误，请稍后重试";
}  // namespace msg

// A refusal travels as an exception inside a handler only; handle() turns it into a reply.
struct Refusal {
  int status;
  std::string message;
};

[[noreturn]] void refuse(int status, std::string message) {
  throw Refusal{status, std::move(message)};
}

std::string fieldError(const char* field) {
  return std::string("请求格式错误：字段 ") + field + " 缺失或类型不对";
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Unicode characters of a UTF-8 text (the JSON reader has already checked the encoding).
std::size_t characters(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Length of a UTF-8 text in UTF-16 code units, as the page counts a password: a character beyond
// U+FFFF (an emoji) counts 2.
std::size_t utf16Length(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) != 0x80) n += b >= 0xF0 ? 2 : 1;
  }
  return n;
}

// Decodes the code point starting at s[i]; sets `len` to its bytes.
char32_t decodeAt(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return len = 1, b;
  len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t cp = b & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// The blanks the page's own trimming removes.
bool isBlank(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

std::string trim(std::string_view s) {
  std::size_t start = 0, len = 0;
  while (start < s.size() && isBlank(decodeAt(s, start, len))) start += len;
  std::size_t end = start;
  for (std::size_t i = start; i < s.size(); i += len)
    if (!isBlank(decodeAt(s, i, len))) end = i + len;
  return std::string(s.substr(start, end - start));
}

bool validPassword(std::string_view p) {
  auto n = utf16Length(p);
  return n >= limits::kPasswordMin && n <= limits::kPasswordMax;
}

std::string nameKey(std::string_view n) {
  std::string k(n);
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return k;
}

bool isDigits(std::string_view s, std::size_t min, std::size_t max) {
  return s.size() >= min && s.size() <= max &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool validDate(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  if (!isDigits(d.substr(0, 4), 4, 4) || !isDigits(d.substr(5, 2), 2, 2) ||
      !isDigits(d.substr(8, 2), 2, 2)) {
    return false;
  }
  int y = std::stoi(std::string(d.substr(0, 4)));
  int m = std::stoi(std::string(d.substr(5, 2)));
  int day = std::stoi(std::string(d.substr(8, 2)));
  if (m < 1 || m > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return day <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

bool validWordKey(std::string_view k) {
  auto dash = k.find('-');
  if (dash == std::string_view::npos) return false;
  return isDigits(k.substr(0, dash), 1, limits::kMaxKeyDigits) &&
         isDigits(k.substr(dash + 1), 1, limits::kMaxKeyDigits);
}

const std::string& stringField(const json& body, const char* field) {
  auto it = body.find(field);
  if (it == body.end() || !it->is_string()) refuse(400, fieldError(field));
  return it->get_ref<const std::string&>();
}

const std::string* optionalString(const json& body, const char* field) {
  auto it = body.find(field);
  if (it == body.end() || it->is_null()) return nullptr;
  if (!it->is_string()) refuse(400, fieldError(field));
  return &it->get_ref<const std::string&>();
}

// An integer held by a JSON number (an integral value) within [min, max].
std::optional<std::int64_t> integer(const json& v, std::int64_t min, std::int64_t max) {
  std::int64_t n;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max)) return std::nullopt;
    n = static_cast<std::int64_t>(u);
  } else if (v.is_number_integer()) {
    n = v.get<std::int64_t>();
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    if (!(d >= static_cast<double>(min) && d <= static_cast<double>(max)) || d != static_cast<double>(static_cast<std::int64_t>(d)))
      return std::nullopt;
    n = static_cast<std::int64_t>(d);
  } else {
    return std::nullopt;
  }
  if (n < min || n > max) return std::nullopt;
  return n;
}

// An item or account id: a positive integer, as a number or as a text of digits.
std::int64_t idField(const json& body, const char* field) {
  auto it = body.find(field);
  if (it != body.end()) {
    if (it->is_string()) {
      const auto& s = it->get_ref<const std::string&>();
      if (isDigits(s, 1, 18) && s[0] != '0') return std::stoll(s);
    } else if (auto n = integer(*it, 1, std::numeric_limits<std::int64_t>::max())) {
      return *n;
    }
  }
  refuse(400, fieldError(field));
}

// Failed sign-ins per key within the window; a key at its limit is refused until old failures
// fall out of the window. An attempt reserves its failure before the password is checked, in the
// same step as the check, so parallel attempts cannot all pass the check before any of them
// counts; an attempt that does not fail gives its reservation back.
class FailureLog {
 public:
  explicit FailureLog(int limit) : limit_(limit) {}

  // Counts a failure for `key` and answers its time, or nullopt when the key is at its limit.
  std::optional<Clock::time_point> reserve(const std::string& key) {
    std::lock_guard lock(m_);
    auto now = Clock::now();
    auto& q = log_[key];
    prune(q, now);
    if (static_cast<int>(q.size()) >= limit_) return std::nullopt;
    q.push_back(now);
    if (++writes_ % 1024 == 0) sweep(now);
    return now;
  }
  // Takes back the failure reserved at `at` (gone already when the key was cleared).
  void release(const std::string& key, Clock::time_point at) {
    std::lock_guard lock(m_);
    auto it = log_.find(key);
    if (it == log_.end()) return;
    auto& q = it->second;
    if (auto f = std::find(q.rbegin(), q.rend(), at); f != q.rend()) q.erase(std::next(f).base());
  }
  void clear(const std::string& key) {
    std::lock_guard lock(m_);
    log_.erase(key);
  }

 private:
  static void prune(std::deque<Clock::time_point>& q, Clock::time_point now) {
    while (!q.empty() && now - q.front() > limits::kFailureWindow) q.pop_front();
  }
  // Forgets keys with no recent failure, so the table stays small.
  void sweep(Clock::time_point now) {
    for (auto it = log_.begin(); it != log_.end();) {
      prune(it->second, now);
      it = it->second.empty() ? log_.erase(it) : std::next(it);
    }
  }
  int limit_;
  std::mutex m_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> log_;
  std::size_t writes_ = 0;
};

// One password check against a name from a client address: reserves a failure under both limits
// (or refuses with 429 when either is reached) and gives both back when it ends without failed().
class Attempt {
 public:
  Attempt(FailureLog& byName, FailureLog& byAddress, std::string key, std::string client)
      : byName_(byName), byAddress_(byAddress), key_(std::move(key)), client_(std::move(client)) {
    auto name = byName_.reserve(key_);
    if (!name) refuse(429, msg::kTooManyFailures);
    auto address = byAddress_.reserve(client_);
    if (!address) {
      byName_.release(key_, *name);
      refuse(429, msg::kTooManyFailures);
    }
    nameAt_ = *name;
    addressAt_ = *address;
  }
  ~Attempt() {
    if (failed_) return;
    byName_.release(key_, nameAt_);
    byAddress_.release(client_, addressAt_);
  }
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;
  // The password was wrong: the reserved failures stay counted.
  void failed() { failed_ = true; }

 private:
  FailureLog& byName_;
  FailureLog& byAddress_;
  std::string key_, client_;
  Clock::time_point nameAt_, addressAt_;
  bool failed_ = false;
};

using SyncBody = SyncInput;

// Reads a sync body event by event: `days` (date key to word keys) and `positions` ([entry
// index, version] pairs); other members are skipped. The first fault stops the reading with
// its refusal.
class SyncReader : public nlohmann::json_sax<json> {
 public:
  SyncBody body;
  std::optional<Refusal> refusal;

  bool null() override { return scalar(Scalar::null); }
  bool boolean(bool) override { return scalar(Scalar::other); }
  bool number_integer(number_integer_t v) override { return number(static_cast<long double>(v), true); }
  bool number_unsigned(number_unsigned_t v) override { return number(static_cast<long double>(v), true); }
  bool number_float(number_float_t v, const string_t&) override { return number(v, false); }
  bool string(string_t& v) override {
    if (top() == In::dayList) {
      if (!validWordKey(v)) return fail(400, msg::kBadKey);
      auto& day = body.days.back();
      if (day.count >= limits::kMaxKeysPerDate || ++totalKeys_ > limits::kMaxSyncKeys)
        return fail(400, msg::kTooManyKeys);
      body.keys.push_back(body.texts.emplace_back(std::move(v)));
      ++day.count;
      return true;
    }
    return scalar(Scalar::other);
  }
  bool binary(binary_t&) override { return scalar(Scalar::other); }
  bool start_object(std::size_t) override {
    switch (top()) {
      case In::nothing: return push(In::top);
      case In::top:
        if (member_ == "days") return push(In::days);
        if (member_ == "positions") return fail(400, msg::kBadPositions);
        return push(In::skip);
      case In::skip: return push(In::skip);
      case In::days: return fail(400, fieldError("days"));
      case In::dayList: return fail(400, msg::kBadKey);
      default: return fail(400, msg::kBadPositions);
    }
  }
  bool end_object() override { return pop(); }
  bool start_array(std::size_t) override {
    switch (top()) {
      case In::nothing: return fail(400, msg::kNotObject);
      case In::top:
        if (member_ == "days") return fail(400, fieldError("days"));
        if (member_ == "positions") return push(In::positions);
        return push(In::skip);
      case In::skip: return push(In::skip);
      case In::days: return push(In::dayList);
      case In::dayList: return fail(400, msg::kBadKey);
      case In::positions:
        if (body.positions.size() >= static_cast<std::size_t>(limits::kBooks))
          return fail(400, msg::kTooManyBooks);
        pairItems_ = 0;
        body.positions.emplace_back();
        return push(In::pair);
      default: return fail(400, msg::kBadPositions);
    }
  }
  bool end_array() override {
    if (top() == In::pair && pairItems_ != 2) return fail(400, msg::kBadPositions);
    return pop();
  }
  bool key(string_t& k) override {
    if (top() == In::top) {
      member_ = k;
    } else if (top() == In::days) {
      if (!validDate(k)) return fail(400, msg::kBadDate);
      if (body.days.size() >= limits::kMaxSyncDates) return fail(400, msg::kTooManyDates);
      body.days.push_back({body.texts.emplace_back(std::move(k)), body.keys.size(), 0});
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return fail(400, msg::kNotObject);
  }

 private:
  enum class In { nothing, top, days, dayList, positions, pair, skip };
  enum class Scalar { null, other };

  In top() const { return stack_.empty() ? In::nothing : stack_.back(); }
  bool push(In in) {
    stack_.push_back(in);
    return true;
  }
  bool pop() {
    stack_.pop_back();
    return true;
  }
  bool fail(int status, std::string message) {
    refusal = Refusal{status, std::move(message)};
    return false;
  }
  bool scalar(Scalar kind) {
    switch (top()) {
      case In::nothing: return fail(400, msg::kNotObject);
      case In::top:
        if (kind == Scalar::null) return true;  // a null member counts as absent
        if (member_ == "days") return fail(400, fieldError("days"));
        if (member_ == "positions") return fail(400, msg::kBadPositions);
        return true;
      case In::skip: return true;
      case In::days: return fail(400, fieldError("days"));
      case In::dayList: return fail(400, msg::kBadKey);
      default: return fail(400, msg::kBadPositions);
    }
  }
  bool number(long double v, bool integral) {
    if (top() != In::pair) return scalar(Scalar::other);
    if (pairItems_ >= 2) return fail(400, msg::kBadPositions);
    auto& p = body.positions.back();
    if (pairItems_ == 0) {
      if (!(v >= 0 && v <= limits::kMaxEntryIndex) || (!integral && v != std::floor(v)))
        return fail(400, msg::kBadPositions);
      p.index = static_cast<std::int64_t>(v);
    } else {
      // A version is a time in milliseconds that a page computed: refusing an odd one would
      // refuse every later sync of that record, so a negative one counts as 0 and a fraction is
      // rounded down. Only one beyond what a page holds exactly is refused.
      if (!(v <= limits::kMaxVersion)) return fail(400, msg::kBadPositions);
      p.version = v < 0 ? 0 : static_cast<std::int64_t>(std::floor(v));
    }
    ++pairItems_;
    return true;
  }

  std::vector<In> stack_;
  std::string member_;
  int pairItems_ = 0;
  std::size_t totalKeys_ = 0;
};

// The usual sync body, read with simdjson: only `days` and `positions` members (or null), lists
// of word keys, and [index, version] pairs of non-negative integers in range. Answers false on
// anything else, valid or not, and on every fault, so that such bodies go through SyncReader,
// which then gives the same result or refusal as for any other body. The body's views point into
// the parser's strings, which the body keeps.
class FastSyncReader {
 public:
  bool read(const std::string& text, SyncBody& body) {
    auto parser = std::make_shared<simdjson::dom::parser>();
    simdjson::dom::element root;
    if (parser->parse(text).get(root) != simdjson::SUCCESS) return false;
    simdjson::dom::object members;
    if (root.get(members) != simdjson::SUCCESS) return false;
    for (auto [name, value] : members) {
      if (value.is_null()) continue;  // a null member counts as absent
      if (name == "days") {
        if (!days(value, body)) return false;
      } else if (name == "positions") {
        if (!positions(value, body)) return false;
      } else {
        return false;
      }
    }
    body.backing = std::move(parser);
    return true;
  }

 private:
  bool days(simdjson::dom::element value, SyncBody& body) {
    simdjson::dom::object dates;
    if (value.get(dates) != simdjson::SUCCESS) return false;
    for (auto [date, list] : dates) {
      simdjson::dom::array keys;
      if (!validDate(date) || body.days.size() >= limits::kMaxSyncDates ||
          list.get(keys) != simdjson::SUCCESS)
        return false;
      auto& day = body.days.emplace_back(SentDay{date, body.keys.size(), 0});
      for (simdjson::dom::element item : keys) {
        std::string_view key;
        if (item.get(key) != simdjson::SUCCESS || !validWordKey(key)) return false;
        if (day.count >= limits::kMaxKeysPerDate || ++totalKeys_ > limits::kMaxSyncKeys)
          return false;
        body.keys.push_back(key);
        ++day.count;
      }
    }
    return true;
  }

  // A non-negative integer written without fraction or exponent.
  static bool integer(simdjson::dom::element value, std::int64_t limit, std::int64_t& out) {
    if (!value.is_int64() || value.get(out) != simdjson::SUCCESS) return false;
    return out >= 0 && out <= limit;
  }

  bool positions(simdjson::dom::element value, SyncBody& body) {
    simdjson::dom::array pairs;
    if (value.get(pairs) != simdjson::SUCCESS) return false;
    for (simdjson::dom::element item : pairs) {
      simdjson::dom::array pair;
      if (body.positions.size() >= static_cast<std::size_t>(limits::kBooks) ||
          item.get(pair) != simdjson::SUCCESS || pair.size() != 2)
        return false;
      Position p;
      if (!integer(pair.at(0).value_unsafe(), limits::kMaxEntryIndex, p.index) ||
          !integer(pair.at(1).value_unsafe(), limits::kMaxVersion, p.version))
        return false;
      body.positions.push_back(p);
    }
    return true;
  }

  std::size_t totalKeys_ = 0;
};

// The body's views point into `text`, or into the body's own texts.
SyncBody readSyncBody(const std::string& text) {
  {
    SyncBody body;
    body.keys.reserve(text.size() / 8);
    if (FastSyncReader().read(text, body)) return body;
  }
  SyncReader reader;
  bool ok = json::sax_parse(text, &reader, json::input_format_t::json, /*strict=*/true);
  if (reader.refusal) throw *reader.refusal;
  if (!ok) refuse(400, msg::kNotObject);
  return std::move(reader.body);
}

json signedIn(const User& u, const std::string& token, bool admin) {
  return {{"token", token}, {"name", u.name}, {"id", std::to_string(u.id)}, {"admin", admin}};
}

}  // namespace

bool isApiPath(const std::string& path) {
  static const char* const kPaths[] = {
      "/api/info",    "/api/register", "/api/login",  "/api/logout",      "/api/sync",
      "/api/profile", "/api/friends",  "/api/invite", "/api/respond",     "/api/chat",
      "/api/send",    "/api/admin/users", "/api/admin/status"};
  return std::any_of(std::begin(kPaths), std::end(kPaths),
                     [&](const char* p) { return path == p; });
}

std::string todayKey() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday);
  return buf;
}

struct Service::Impl {
  Store& store;
  std::string adminKey;
  FailureLog byName{limits::kFailuresPerName};
  FailureLog byAddress{limits::kFailuresPerAddress};

  bool isAdmin(const User& u) const { return !adminKey.empty() && nameKey(u.name) == adminKey; }

  struct Caller {
    User user;
    std::string tokenHash;
  };

  Caller authenticate(const ApiRequest& r) {
    std::string_view h = r.authorization;
    constexpr std::string_view kScheme = "bearer ";
    if (h.size() > kScheme.size() && nameKey(h.substr(0, kScheme.size())) == kScheme) {
      auto hash = tokenHash(trim(h.substr(kScheme.size())));
      if (hash) {
        if (auto u = store.userByToken(*hash)) return {std::move(*u), std::move(*hash)};
      }
    }
    refuse(401, msg::kUnauthorized);
  }

  json issueToken(const User& u) {
    std::string token = newToken();
    store.addToken(*tokenHash(token), u.id, nowMs());
    return signedIn(u, token, isAdmin(u));
  }

  json registerAccount(const ApiRequest&, const json& b) {
    std::string name = trim(stringField(b, "name"));
    const std::string& password = stringField(b, "password");
    if (!validName(name)) refuse(400, msg::kBadName);
    if (!validPassword(password)) refuse(400, msg::kBadPassword);
    // A taken name is refused before the costly hash; the insert still decides a race for it.
    if (store.userByName(nameKey(name))) refuse(409, msg::kNameTaken);
    std::string hash = hashPassword(password);
    auto id = store.createUser(name, nameKey(name), hash, nowMs());
    if (!id) refuse(409, msg::kNameTaken);
    return issueToken(User{*id, name, hash, false});
  }

  json login(const ApiRequest& r, const json& b) {
    std::string name = trim(stringField(b, "name"));
    const std::string& password = stringField(b, "password");
    std::string key = nameKey(name);
    Attempt attempt(byName, byAddress, key, r.client);
    std::optional<User> u;
    if (validName(name) && utf16Length(password) <= limits::kPasswordMax) u = store.userByName(key);
    if (!u) {
      verifyNothing(password);
      attempt.failed();
      refuse(401, msg::kWrongLogin);
    }
    if (!verifyPassword(u->passwordHash, password)) {
      attempt.failed();
      refuse(401, msg::kWrongLogin);
    }
    // Checked after the password, so a guesser learns nothing about the account's state.
    if (u->disabled) refuse(403, msg::kDisabled);
    byName.clear(key);
    return issueToken(*u);
  }

  json logout(const ApiRequest& r, const json&) {
    auto c = authenticate(r);
    store.deleteToken(c.tokenHash);
    return json::object();
  }

  json info(const ApiRequest&, const json&) {
    return {{"service", "lanjian-cloud"}, {"books", limits::kBooks}};
  }

  std::string sync(const ApiRequest& r) {
    auto c = authenticate(r);
    SyncBody body = readSyncBody(r.body);
    auto merged = store.sync(c.user.id, body);
    // Written directly: the answer is the largest the service sends, and every date and word
    // key in it has passed the checks above, so none needs escaping.
    std::string out;
    out.reserve(r.body.size() + 4096);
    out += "{\"days\":{";
    bool firstDate = true;
    for (const auto& day : merged.days) {
      out += firstDate ? "\"" : ",\"";
      firstDate = false;
      out += day.date;
      out += "\":[";
      bool firstKey = true;
      forEachWordKey(day.keys, [&](std::string_view k) {
        out += firstKey ? "\"" : ",\"";
        firstKey = false;
        out += k;
        out += '"';
      });
      out += ']';
    }
    out += "},\"positions\":[";
    for (std::size_t i = 0; i < merged.positions.size(); ++i) {
      out += i ? ",[" : "[";
      out += std::to_string(merged.positions[i].index);
      out += ',';
      out += std::to_string(merged.positions[i].version);
      out += ']';
    }
    out += "],\"name\":";
    out += json(c.user.name).dump();
    out += '}';
    return out;
  }

  json profile(const ApiRequest& r, const json& b) {
    auto c = authenticate(r);
    const std::string& current = stringField(b, "password");
    const std::string* newName = optionalString(b, "name");
    const std::string* newPassword = optionalString(b, "newPassword");
    if ((newName == nullptr) == (newPassword == nullptr)) refuse(400, msg::kProfileChoice);
    Attempt attempt(byName, byAddress, nameKey(c.user.name), r.client);
    if (!verifyPassword(c.user.passwordHash, current)) {
      attempt.failed();
      refuse(403, msg::kWrongCurrent);
    }
    if (newName) {
      std::string name = trim(*newName);
      if (!validName(name)) refuse(400, msg::kBadName);
      // The administrator is the account holding the --admin name; renaming it away would
      // free that name for anyone to register.
      if (isAdmin(c.user) && nameKey(name) != adminKey) refuse(400, msg::kAdminRename);
      if (store.rename(c.user.id, name, nameKey(name)) == Outcome::taken)
        refuse(409, msg::kNameTaken);
      return {{"name", name}};
    }
    if (!validPassword(*newPassword)) refuse(400, msg::kBadPassword);
    store.setPassword(c.user.id, hashPassword(*newPassword), c.tokenHash);
    return {{"name", c.user.name}};
  }

  json friends(const ApiRequest& r, const json&) {
    auto c = authenticate(r);
    auto list = store.friends(c.user.id);
    const std::int64_t me = c.user.id;
    // Requests waiting for this user first, then friends by name, then requests it sent.
    auto group = [me](const FriendView& v) {
      return v.item.accepted ? 1 : v.item.sender == me ? 2 : 0;
    };
    std::stable_sort(list.begin(), list.end(), [&](const FriendView& a, const FriendView& b) {
      if (group(a) != group(b)) return group(a) < group(b);
      return nameKey(a.otherName) < nameKey(b.otherName);
    });
    json items = json::array();
    for (const auto& v : list) {
      items.push_back({{"id", v.item.id},
                       {"name", v.otherName},
                       {"sender", std::to_string(v.item.sender)},
                       {"accepted", v.item.accepted},
                       {"unread", v.unread}});
    }
    return {{"items", std::move(items)}};
  }

  json invite(const ApiRequest& r, const json& b) {
    auto c = authenticate(r);
    std::string name = trim(stringField(b, "name"));
    std::optional<User> other;
    if (validName(name)) other = store.userByName(nameKey(name));
    if (!other || other->disabled) refuse(400, msg::kUnknownUser);
    if (other->id == c.user.id) refuse(400, msg::kInviteSelf);
    if (store.invite(c.user.id, other->id, nowMs()) == Outcome::taken)
      refuse(409, msg::kAlreadyLinked);
    return json::object();
  }

  // The friend item `id` of the body, when the caller is one of its two sides.
  FriendItem ownItem(const Caller& c, const json& b) {
    auto item = store.friendItem(idField(b, "id"));
    if (!item || (item->sender != c.user.id && item->recipient != c.user.id))
      refuse(400, msg::kUnknownItem);
    return *item;
  }

  static std::int64_t otherSide(const FriendItem& item, std::int64_t me) {
    return item.sender == me ? item.recipient : item.sender;
  }

  json respond(const ApiRequest& r, const json& b) {
    auto c = authenticate(r);
    const std::string& action = stringField(b, "action");
    if (action != "accept" && action != "remove") refuse(400, msg::kBadAction);
    auto item = ownItem(c, b);
    if (action == "accept") {
      if (item.accepted) refuse(409, msg::kAlreadyFriends);
      if (item.recipient != c.user.id) refuse(403, msg::kAcceptOwn);
      store.accept(item.id);
    } else {
      store.removeFriend(item.id);
    }
    return json::object();
  }

  json chat(const ApiRequest& r, const json& b) {
    auto c = authenticate(r);
    auto item = ownItem(c, b);
    if (!item.accepted) refuse(403, msg::kNotFriends);
    std::optional<std::int64_t> before;
    if (auto it = b.find("before"); it != b.end() && !it->is_null()) {
      before = integer(*it, 1, std::numeric_limits<std::int64_t>::max());
      if (!before) refuse(400, fieldError("before"));
    }
    std::int64_t other = otherSide(item, c.user.id);
    auto page = store.chat(c.user.id, other, before, limits::kChatPage);
    json items = json::array();
    for (const auto& m : page.items) {
      items.push_back({{"id", m.id},
                       {"sender", std::to_string(m.sender)},
                       {"body", m.body},
                       {"ts", m.ts}});
    }
    return {{"today", store.dayCount(other, todayKey())},
            {"items", std::move(items)},
            {"more", page.more}};
  }

  json send(const ApiRequest& r, const json& b) {
    auto c = authenticate(r);
    auto item = ownItem(c, b);
    if (!item.accepted) refuse(403, msg::kNotFriends);
    std::string text = trim(stringField(b, "text"));
    auto n = characters(text);
    if (n < limits::kMessageMin || n > limits::kMessageMax ||
        text.find('\0') != std::string::npos) {
      refuse(400, msg::kBadMessage);
    }
    auto id = store.addMessage(c.user.id, otherSide(item, c.user.id), text, nowMs());
    return {{"id", id}};
  }

  Caller requireAdmin(const ApiRequest& r) {
    auto c = authenticate(r);
    if (!isAdmin(c.user)) refuse(403, msg::kNotAdmin);
    return c;
  }

  json adminUsers(const ApiRequest& r, const json&) {
    requireAdmin(r);
    json users = json::array();
    for (const auto& u : store.users()) {
      users.push_back({{"id", std::to_string(u.id)},
                       {"name", u.name},
                       {"admin", isAdmin(u)},
                       {"disabled", u.disabled}});
    }
    return {{"users", std::move(users)}};
  }

  json adminStatus(const ApiRequest& r, const json& b) {
    requireAdmin(r);
    auto id = idField(b, "id");
    auto it = b.find("disabled");
    if (it == b.end() || !it->is_boolean()) refuse(400, fieldError("disabled"));
    auto u = store.userById(id);
    if (!u) refuse(400, msg::kUnknownUser);
    if (isAdmin(*u)) refuse(400, msg::kDisableAdmin);
    store.setDisabled(id, it->get<bool>());
    return json::object();
  }

  using Handler = json (Impl::*)(const ApiRequest&, const json&);
  Handler route(const std::string& path) {
    static const std::unordered_map<std::string, Handler> kRoutes = {
        {"/api/info", &Impl::info},
        {"/api/register", &Impl::registerAccount},
        {"/api/login", &Impl::login},
        {"/api/logout", &Impl::logout},
        {"/api/profile", &Impl::profile},
        {"/api/friends", &Impl::friends},
        {"/api/invite", &Impl::invite},
        {"/api/respond", &Impl::respond},
        {"/api/chat", &Impl::chat},
        {"/api/send", &Impl::send},
        {"/api/admin/users", &Impl::adminUsers},
        {"/api/admin/status", &Impl::adminStatus},
    };
    auto it = kRoutes.find(path);
    return it == kRoutes.end() ? nullptr : it->second;
  }
};

Service::Service(Store& store, std::string adminName)
    : impl_(new Impl{store, nameKey(adminName)}) {}
Service::~Service() = default;

ApiReply Service::handle(const ApiRequest& request) {
  auto error = [](int status, const std::string& message) {
    return ApiReply{status, json{{"error", message}}.dump()};
  };
  if (request.path == "/api/sync") {
    // The largest body by far: read as a stream of events straight into the merge's input,
    // without building a document first.
    try {
      return ApiReply{200, impl_->sync(request)};
    } catch (const Refusal& r) {
      return error(r.status, r.message);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "lanjian-cloud: %s failed: %s\n", request.path.c_str(), e.what());
      return error(500, msg::kInternal);
    }
  }
  auto handler = impl_->route(request.path);
  if (!handler) return error(404, msg::kNotFound);
  json body = json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return error(400, msg::kNotObject);
  try {
    return ApiReply{200, (impl_.get()->*handler)(request, body).dump()};
  } catch (const Refusal& r) {
    return error(r.status, r.message);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lanjian-cloud: %s failed: %s\n", request.path.c_str(), e.what());
    return error(500, msg::kInternal);
  }
}

}  // namespace lanjian::cloud
