/*
 * Keeps a registry of named channels behind a reader-writer lock and delivers notifications
 * through one of them or all of them. Sending first copies the shared pointers under the lock and
 * then calls the channels without it, so a slow channel does not block registration. Failures are
 * logged, then returned with the channel's name in front. The e-mail channel works out its
 * recipients for each message and passes the message to a mail sender.
 */
#include "platform/notify/notify.h"

#include <mutex>

#include "platform/text/text.h"

namespace vantri::notify {

void Hub::Register(std::shared_ptr<Channel> channel) {
  // Null is mapped to an empty name so that one check handles both cases. The name is fetched
  // before locking, and before channel is moved from below.
  std::string name = channel ? channel->Name() : "";
  if (name.empty()) {
    logger_.Warn("通知渠道注册被跳过：渠道名为空或为 nil");
    return;
  }
  {
    std::unique_lock lock(mu_);
    channels_[name] = std::move(channel);
  }
  logger_.Info("通知渠道已注册", {{"channel", name}});
}

std::vector<std::string> Hub::Channels() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(channels_.size());
  for (const auto& [name, ch] : channels_) names.push_back(name);
  return names;
}

Status Hub::Send(const ctx::Context& c, const std::string& channel, std::string_view title, std::string_view body,
                 const Metadata& meta) const {
  // The copied pointer keeps the channel alive if another thread replaces it under the same name
  // during the send.
  std::shared_ptr<Channel> ch;
  std::vector<std::string> names;
  {
    std::shared_lock lock(mu_);
    if (auto it = channels_.find(channel); it != channels_.end()) {
      ch = it->second;
    } else {
      // The names are collected only on a miss, under the same lock as the lookup, so the error
      // lists exactly what was registered at that moment.
      for (const auto& [name, registered] : channels_) names.push_back(name);
    }
  }
  // Register never stores a null channel, so null here can only mean that the name was not found.
  if (!ch)
    return Fail(NewError("通知渠道 " + text::Quote(channel) + " 未注册（可用: " + text::Join(names, ", ") + "）"));
  if (auto st = ch->Send(c, title, body, meta); !st) {
    logger_.Warn("通知发送失败", {{"channel", channel}, {"title", title}, {"error", ErrorText(st.error())}});
    return Fail(Wrap("通知渠道 " + channel + " 发送失败: ", st.error()));
  }
  return {};
}

std::vector<Error> Hub::Broadcast(const ctx::Context& c, std::string_view title, std::string_view body,
                                  const Metadata& meta) const {
  std::vector<std::shared_ptr<Channel>> targets;
  {
    std::shared_lock lock(mu_);
    // A snapshot: channels registered after this point do not get the message.
    for (const auto& [name, ch] : channels_) targets.push_back(ch);
  }
  std::vector<Error> failures;
  for (const auto& ch : targets) {
    // A failure is recorded and the loop goes on, so one broken channel does not keep the others
    // from sending.
    if (auto st = ch->Send(c, title, body, meta); !st) {
      std::string name = ch->Name();
      logger_.Warn("通知广播渠道失败", {{"channel", name}, {"title", title}, {"error", ErrorText(st.error())}});
      failures.push_back(Wrap("channel " + name + ": ", st.error()));
    }
  }
  return failures;
}

std::shared_ptr<Hub> NewHub(std::optional<log::Logger> logger) {
  return std::make_shared<Hub>(logger.value_or(log::Logger()));
}

namespace {

class emailChannel final : public Channel {
 public:
  emailChannel(std::shared_ptr<const mailer::Sender> sender, std::vector<std::string> defaults, log::Logger logger)
      : sender_(std::move(sender)), defaults_(std::move(defaults)), logger_(std::move(logger)) {}

  std::string Name() const override { return "email"; }

  Status Send(const ctx::Context& c, std::string_view title, std::string_view body, const Metadata& meta) override {
    if (!sender_)
      return Fail(NewError("邮件渠道未配置（SMTP 未启用或凭证缺失，请先配置 mailer 再注册 notify 渠道）"));
    std::vector<std::string> to;
    auto it = meta.find("to");
    std::string_view listed = it == meta.end() ? std::string_view() : text::TrimSpace(it->second);
    // Defaults apply only when the entry is missing or blank. A value of "," is not blank but
    // yields no address, so it fails below instead of going to the defaults.
    if (!listed.empty()) {
      for (const auto& piece : text::Split(listed, ","))
        if (auto addr = text::TrimSpace(piece); !addr.empty()) to.emplace_back(addr);
    } else {
      to = defaults_;
    }
    if (to.empty()) return Fail(NewError("邮件渠道缺少收件人（未配置默认收件人且 meta['to'] 为空）"));
    return sender_->SendEmail(c, to, title, body);
  }

 private:
  std::shared_ptr<const mailer::Sender> sender_;
  std::vector<std::string> defaults_;
  log::Logger logger_;
};

}  // namespace

std::shared_ptr<Channel> NewEmailChannel(std::shared_ptr<const mailer::Sender> sender,
                                         std::vector<std::string> default_recipients,
                                         std::optional<log::Logger> logger) {
  return std::make_shared<emailChannel>(std::move(sender), std::move(default_recipients),
                                        logger.value_or(log::Logger()));
}

}  // namespace vantri::notify
