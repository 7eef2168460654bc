// The texts the learner sees when the service refuses a call, in one place.
#pragma once

namespace lanjian::cloud::msg {

// Being inline, each constant is one object shared by all files that include this header. The
// texts are string literals, so a pointer to one stays valid for the whole run.
inline constexpr const char* kNotObject = "请求格式错误：内容须为 JSON 对象";
// The range 3 to 32 is typed into the text, not taken from a constant, so a changed limit needs
// this wording changed by hand; the same holds for the other numbers in these texts.
inline constexpr const char* kBadName = "用户名须为 3–32 位字母、数字或 ._-";
inline constexpr const char* kBadPassword = "密码须为 12–128 位";
inline constexpr const char* kNameTaken = "该用户名已被占用";
// Names user name and password together, so the text does not tell which of the two was wrong.
inline constexpr const char* kWrongLogin = "用户名或密码错误";
inline constexpr const char* kDisabled = "该账号已停用，请联系管理员";
inline constexpr const char* kTooManyFailures = "登录失败次数过多，请 15 分钟后再试";
inline constexpr const char* kTooManyRegistrations = "注册过于频繁，请稍后再试";
inline constexpr const char* kTooManyInvites = "好友申请过于频繁，请稍后再试";
inline constexpr const char* kTooManyMessages = "消息发送过于频繁，请稍后再试";
inline constexpr const char* kUnauthorized = "登录已失效，请重新登录";
inline constexpr const char* kWrongCurrent = "当前密码错误";
// Asks for a new name or a new password, one of the two and not both.
inline constexpr const char* kProfileChoice = "请填写新用户名或新密码（二选一）";
inline constexpr const char* kAdminRename = "最高管理员不能修改用户名";
inline constexpr const char* kBadDate = "日期须为 YYYY-MM-DD 格式";
inline constexpr const char* kBadKey = "词条编号格式错误";
inline constexpr const char* kTooManyDates = "一次同步的日期过多";
inline constexpr const char* kTooManyKeys = "一次同步的词条过多";
inline constexpr const char* kBadPositions = "词书位置须为 [位置, 版本] 数对的列表";
// The order of the seven fields is part of the text: due date, stability, difficulty, reviews,
// lapses, state, time of the last review.
inline constexpr const char* kBadCard =
    "复习卡片须为 [到期日期, 稳定度, 难度, 复习次数, 遗忘次数, 状态, 上次复习时间]";
inline constexpr const char* kTooManyCards = "一次同步的复习卡片过多";
inline constexpr const char* kRecordFull = "云端学习记录已达上限，无法再同步新的记录";
inline constexpr const char* kTooManyBooks = "词书位置的数目超出范围";
inline constexpr const char* kInviteSelf = "不能添加自己为好友";
inline constexpr const char* kUnknownUser = "找不到该用户";
// One text for two cases: already friends, or a request still pending.
inline constexpr const char* kAlreadyLinked = "已是好友或已有待处理的好友申请";
inline constexpr const char* kUnknownItem = "找不到该好友记录";
inline constexpr const char* kBadAction = "action 须为 accept 或 remove";
inline constexpr const char* kAcceptOwn = "只能由对方通过这条申请";
inline constexpr const char* kAlreadyFriends = "已经是好友";
inline constexpr const char* kNotFriends = "通过好友申请后才能聊天";
inline constexpr const char* kBadMessage = "消息须为 1–1000 个字符";
inline constexpr const char* kNotAdmin = "需要最高管理员权限";
inline constexpr const char* kDisableAdmin = "不能停用最高管理员";
inline constexpr const char* kNotFound = "接口不存在";
inline constexpr const char* kPostOnly = "只接受 POST 请求";
inline constexpr const char* kTooLarge = "请求内容过大";
inline constexpr const char* kBadFraming = "请求格式错误：不支持的 Transfer-Encoding";
inline constexpr const char* kInternal = "服务器内部错误，请稍后重试";

}  // namespace lanjian::cloud::msg
