#include "app/mailto.h"

#include "app/app_state.h"
#include "app/windows.h"
#include "base/runtime.h"
#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"
#include "app/window_events.h"
#include "storage/db.h"

namespace bv {
namespace {

constexpr std::string_view kScheme = "mailto:";

// One compose window; its label or its refusal (the vault locked in the meantime)
// is dropped.
Task<void> open_compose_from_mailto(std::shared_ptr<AppHandle> app, MailtoLink link) {
  ComposeWindowParams params;
  params.mode = "new";
  if (!link.to.empty()) params.to = std::move(link.to);
  params.subject = std::move(link.subject);
  try {
    create_compose_window(*app, params);
  } catch (const std::exception&) {
  }
  co_return;
}

}  // namespace

std::string percent_decode(std::string_view bytes) {
  std::string spaced(bytes);
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  return utf8_lossy(percent_decode_bytes(spaced));
}

std::optional<MailtoLink> parse_mailto_argument(std::string_view argument) {
  if (argument.size() < kScheme.size() || ascii_lowercase(argument.substr(0, kScheme.size())) != kScheme) {
    return std::nullopt;
  }
  const std::string_view rest = argument.substr(kScheme.size());
  const auto question = rest.find('?');
  MailtoLink link;
  link.to = percent_decode(rest.substr(0, question));
  if (question == std::string_view::npos) return link;
  std::string_view query = rest.substr(question + 1);
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    if (const auto eq = param.find('='); eq != std::string_view::npos && ascii_lowercase(param.substr(0, eq)) == "subject") {
      link.subject = percent_decode(param.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return link;
}

void handle_second_instance_args(const std::shared_ptr<AppHandle>& app, const std::vector<std::string>& args,
                                 const std::string&) {
  bring_main_window_forward(app->shell());
  auto state = app->state();
  if (!state || state->db->locked.load()) return;
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto link = parse_mailto_argument(args[i]);
    if (!link) continue;
    auto task = open_compose_from_mailto(app, std::move(*link));
    spawn_detached(std::move(task), "open_compose_from_mailto");
  }
}

}  // namespace bv
