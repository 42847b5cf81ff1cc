// The type-stub records against the argument descriptions made from the same declarations (names,
// required count, kinds, and the two renderings of each default: the stub's, through the interpreter, and
// the text signature's) and the class table, for the members linked into this program (the configurations';
// tests/test_stubs.py compares every member of the built module); and the lock-free linking under
// concurrent initialisers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mirk/audio/config.hpp"
#include "src/frame/args.hpp"
#include "src/frame/enums.hpp"
#include "src/stubs/records.hpp"

namespace jorv::stubs {
namespace {

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override { Py_Initialize(); }
};
const auto* const g_interpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

template <class R>
std::vector<R*> all(std::atomic<R*>& head) {
  std::vector<R*> out;
  for (R* r = head.load(); r; r = r->next) out.push_back(r);
  return out;
}

// "name=value" pairs of a text signature such as "set_position($self, x, y, z, channel=0)".
std::map<std::string, std::string> signature_defaults(const std::string& signature) {
  std::map<std::string, std::string> out;
  const std::size_t open = signature.find('(');
  std::string params = signature.substr(open + 1, signature.rfind(')') - open - 1);
  std::size_t start = 0;
  while (start < params.size()) {
    std::size_t comma = params.find(", ", start);
    std::string item = params.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const std::size_t eq = item.find('=');
    if (eq != std::string::npos) out[item.substr(0, eq)] = item.substr(eq + 1);
    if (comma == std::string::npos) break;
    start = comma + 2;
  }
  return out;
}

MemberKind frame_kind(MethodKind kind) {
  switch (kind) {
    case MethodKind::Instance: return MemberKind::Instance;
    case MethodKind::Static: return MemberKind::Static;
    case MethodKind::Constructor: return MemberKind::Constructor;
  }
  return MemberKind::Instance;
}

// Whether the record's rendered default is the value the frame's signature shows.
bool same_default(const std::string& shown, const std::string& rendered) {
  if (shown == "...") {
    // An enumeration variant: "..." or a qualified variant name.
    return rendered == "..." || rendered.find('.') != std::string::npos;
  }
  if (shown == "None" || shown == "True" || shown == "False" || rendered == "None") return shown == rendered;
  char* end = nullptr;
  const double value = std::strtod(shown.c_str(), &end);
  if (*end != '\0') return false;
  if (shown.find('.') != std::string::npos) {
    // Both name the same single-precision value.
    return static_cast<float>(std::strtod(rendered.c_str(), nullptr)) == static_cast<float>(value);
  }
  return shown == rendered;
}

TEST(StubRecords, MethodsMatchTheFrameMemberTable) {
  int checked = 0;
  for (MethodBlockRecord* block : all(g_method_block_records)) {
    const int identity = block->identity();
    ASSERT_GE(identity, 0);
    const ClassId cls = static_cast<ClassId>(identity);
    const std::string cls_name = class_info(cls).name;
    for (std::size_t m = 0; m < block->method_count; ++m) {
      const MethodRecord& method = block->methods[m];
      SCOPED_TRACE(cls_name + "." + method.name);
      const ArgSpec* spec = find_arg_spec(cls, method.name);
      if (!spec) {
        // Only the unary slots stay out of the frame's table.
        const std::string name = method.name;
        EXPECT_TRUE(name == "__repr__" || name == "__aiter__" || name == "__anext__");
        EXPECT_EQ(method.arg_count, 0u);
        EXPECT_EQ(method.kind, MethodKind::Instance);
        continue;
      }
      EXPECT_EQ(frame_kind(method.kind), spec->kind);
      std::vector<std::string> names;
      std::size_t required = 0;
      for (std::size_t a = 0; a < method.arg_count; ++a) {
        names.emplace_back(method.args[a].name);
        if (!method.args[a].render_default) {
          EXPECT_EQ(required, a) << "a required argument after an optional one";
          ++required;
        }
        EXPECT_EQ(method.args[a].render_default == nullptr, method.args[a].default_hint == nullptr);
      }
      EXPECT_EQ(names, spec->names);
      EXPECT_EQ(required, spec->required);
      const auto shown = signature_defaults(spec->text_signature);
      for (std::size_t a = 0; a < method.arg_count; ++a) {
        const ArgRecord& arg = method.args[a];
        if (!arg.render_default) continue;
        const auto it = shown.find(arg.name);
        if (it == shown.end()) {
          ADD_FAILURE() << "no default shown for " << arg.name;
          continue;
        }
        const std::string rendered = arg.render_default();
        EXPECT_TRUE(same_default(it->second, rendered)) << arg.name << ": " << it->second << " vs " << rendered;
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

TEST(StubRecords, EveryClassHasOneRecordNamedAsTheFrameNamesIt) {
  std::map<int, std::string> named;
  for (ClassRecord* r : all(g_class_records)) {
    EXPECT_TRUE(named.emplace(r->identity(), r->name).second) << r->name;
  }
  for (EnumRecord* r : all(g_enum_records)) {
    EXPECT_TRUE(named.emplace(r->identity(), r->name).second) << r->name;
    EXPECT_STREQ(r->doc, class_info(static_cast<ClassId>(r->identity())).doc);
  }
  for (int i = 0; i < kClassCount; ++i) {
    ASSERT_TRUE(named.count(i)) << class_info(static_cast<ClassId>(i)).name;
    EXPECT_EQ(named[i], class_info(static_cast<ClassId>(i)).name);
  }
  EXPECT_EQ(named[kExceptionIdentity], "PyJorvError");
  EXPECT_EQ(named.size(), static_cast<std::size_t>(kClassCount + 1));
}

TEST(StubRecords, DefaultRenderingRules) {
  // A float as the shortest text of the float itself, as the text signature writes it.
  EXPECT_EQ(render_default<0.9f>(), "0.9");
  EXPECT_EQ(render_default<-1e-05f>(), "-0.00001");
  EXPECT_EQ(render_default<1e20f>(), "1e20");
  EXPECT_EQ(render_default<0.0>(), "0.0");
  EXPECT_EQ(render_default<100.0f>(), "100.0");
  EXPECT_EQ(render_default<std::numeric_limits<float>::quiet_NaN()>(), "float('nan')");
  EXPECT_EQ(render_default<-std::numeric_limits<double>::infinity()>(), "float('-inf')");
  EXPECT_EQ(render_default<std::numeric_limits<std::uint64_t>::max()>(), "18446744073709551615");
  EXPECT_EQ(render_default<false>(), "False");
  EXPECT_EQ(render_default<brenn::client::SocketKind::Unreliable>(), "JorvSocketType.Unreliable");
  // "JorvGainControllerVersion.None" does not parse as an expression.
  EXPECT_EQ(render_default<mirk::audio::GainControllerVersion::None>(), "...");
  EXPECT_EQ(render_default<mirk::audio::GainControllerVersion::V2>(), "JorvGainControllerVersion.V2");
}

TEST(StubRecords, ConcurrentLinkingKeepsEveryRecord) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::atomic<EnumRecord*> head{nullptr};
  std::vector<EnumRecord> records(kThreads * kPerThread);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) {
      }
      for (int i = 0; i < kPerThread; ++i) link_record(head, records[static_cast<std::size_t>(t) * kPerThread + static_cast<std::size_t>(i)]);
    });
  }
  go.store(true);
  for (std::thread& t : threads) t.join();
  std::set<EnumRecord*> seen;
  for (EnumRecord* r = head.load(); r; r = r->next) EXPECT_TRUE(seen.insert(r).second);
  EXPECT_EQ(seen.size(), records.size());
}

}  // namespace
}  // namespace jorv::stubs
