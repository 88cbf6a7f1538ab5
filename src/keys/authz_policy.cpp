/*
 * Builds and parses the text keys and values of access policy rules and of links from users to
 * roles. A policy key is the root followed by three pairs of category letter and text; the
 * builders join them unescaped, and parse_policy_key splits them again at the slashes. Role links
 * join user and role with a separator, and parse_role_link recovers the role. Parsing also checks
 * that the texts are UTF-8, which the builders do not.
 */
#include "keys/authz_policy.h"

#include <array>

#include "keys/compact_layout.h"
#include "keys/helpers.h"
#include "text/inline_text.h"
#include "text/utf8.h"

namespace tallowbrine::keys {
namespace {

std::string_view category_prefix(KeyCategory category) {
  switch (category) {
    case KeyCategory::Subject: return "/s/";
    case KeyCategory::Object: return "/o/";
    case KeyCategory::Action: return "/a/";
  }
  // Reached only by a value outside the enumerators; policy_key then adds no text after it.
  return "/?/";
}

}  // namespace

// The categories choose the order of the texts. A repeated category is written twice here, but
// parse_policy_key refuses such a key.
std::string policy_key(const PolicyKey& key) {
  std::string out(kPolicyRoot);
  for (KeyCategory category : {key.first_cat, key.second_cat, key.third_cat}) {
    out += category_prefix(category);
    switch (category) {
      case KeyCategory::Subject: out += key.subject; break;
      case KeyCategory::Object: out += key.object; break;
      case KeyCategory::Action: out += key.action; break;
    }
  }
  return out;
}

std::string subject_policy_key(std::string_view subject, std::string_view object, std::string_view action) {
  std::string out(subject_policy_key_size(subject, object, action), '\0');
  write_subject_policy_key(out, subject, object, action);
  return out;
}

std::size_t subject_policy_key_size(std::string_view subject, std::string_view object, std::string_view action) {
  // The 9 is the three tags "/s/", "/o/" and "/a/" at 3 bytes each. For "bob", "doc" and "read"
  // the size is the root plus 9 + 3 + 3 + 4 = 19. It must change together with
  // write_subject_policy_key.
  return kPolicyRoot.size() + 9 + subject.size() + object.size() + action.size();
}

void write_subject_policy_key(std::span<char> out, std::string_view subject, std::string_view object,
                              std::string_view action) {
  // The layout of policy_key with categories (subject, object, action), built in one piece:
  // every check of a post makes one.
  TextCursor cursor(out);
  cursor.put(kPolicyRoot);
  cursor.put("/s/");
  cursor.put(subject);
  cursor.put("/o/");
  cursor.put(object);
  cursor.put("/a/");
  cursor.put(action);
}

std::string subject_policy_prefix(std::string_view subject) {
  std::string out(kPolicyRoot);
  out += "/s/";
  out += subject;
  // The closing '/' ends the subject, so the prefix for "al" does not match keys of "alice".
  out += '/';
  return out;
}

std::string policy_rule_value(std::string_view subject, std::string_view object, std::string_view action) {
  const std::array<std::string_view, 3> texts{subject, object, action};
  CompactWriter writer;
  // The order subject, object, action is fixed, whatever order the categories have in the key.
  writer.text_list(texts);
  return std::move(writer).take();
}

Expected<PolicyRule, std::string> parse_policy_key(std::string_view key) {
  constexpr std::string_view kStart = "$rbac/";
  if (!key.starts_with(kStart)) return unexpected("Expected to start with delimiter");
  std::string_view rest = key.substr(kStart.size());
  // C1 T1 C2 T2 C3 hold no '/'; the fifth delimiter starts T3, the rest of the key.
  std::array<std::string_view, 6> parts;
  // "$rbac/s/bob/o/doc/a/read/x" gives s, bob, o, doc, a and leaves "read/x" as the last text. A
  // slash in an earlier text would shift the parts after it. Earlier texts may be empty, the last
  // may not.
  for (std::size_t i = 0; i < 5; ++i) {
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return unexpected("Expected delimiter");
    parts[i] = rest.substr(0, slash);
    rest.remove_prefix(slash + 1);
  }
  if (rest.empty()) return unexpected("Expected delimiter");
  parts[5] = rest;
  const std::string_view c1 = parts[0], c2 = parts[2], c3 = parts[4];
  // Three different categories that each pass the s, o, a test below fill each field of the rule
  // exactly once. This test comes first, so repeated unknown letters get this message and not
  // "Unexpected category".
  if (c1 == c2 || c1 == c3 || c2 == c3) {
    std::string text = "first_cat=";
    text += c1;
    text += ", second_cat=";
    text += c2;
    text += ", third_cat=";
    text += c3;
    return unexpected(std::move(text));
  }
  PolicyRule rule;
  for (std::size_t i = 0; i < 6; i += 2) {
    std::string* field = nullptr;
    if (parts[i] == "s") {
      field = &rule.subject;
    } else if (parts[i] == "o") {
      field = &rule.object;
    } else if (parts[i] == "a") {
      field = &rule.action;
    } else {
      return unexpected("Unexpected category");
    }
    field->assign(parts[i + 1]);
  }
  for (const std::string* text : {&rule.subject, &rule.object, &rule.action}) {
    if (!is_valid_utf8(*text)) return unexpected(std::string(kDeserialiseError));
  }
  return rule;
}

std::string role_link_key(std::string_view user, std::string_view role) {
  std::string out = role_link_prefix(user);
  out += role;
  return out;
}

std::string role_link_prefix(std::string_view user) {
  std::string out(kRoleLinkPrefix);
  out += user;
  // Ending the prefix with the separator lets role_link_key append just the role.
  out += kRoleLinkSeparator;
  return out;
}

// The first separator decides the split, so a role may contain the separator text but a user may
// not. A wrong prefix, a missing separator, an empty role or invalid UTF-8 yields kInvalidRole
// instead of an error, so callers must compare against it.
std::string parse_role_link(std::string_view key) {
  if (!key.starts_with(kRoleLinkPrefix)) return std::string(kInvalidRole);
  const std::string_view rest = key.substr(kRoleLinkPrefix.size());
  for (std::size_t at = rest.find(kRoleLinkSeparator); at != std::string_view::npos;
       at = rest.find(kRoleLinkSeparator, at + 1)) {
    const std::string_view role = rest.substr(at + kRoleLinkSeparator.size());
    if (role.empty()) break;
    if (!is_valid_utf8(rest.substr(0, at)) || !is_valid_utf8(role)) break;
    return std::string(role);
  }
  return std::string(kInvalidRole);
}

}  // namespace tallowbrine::keys
