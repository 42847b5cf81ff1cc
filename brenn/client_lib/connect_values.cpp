// The conversions of user data between the application's forms and packed MessagePack bytes.
#include "brenn/client_lib/connect.hpp"
#include "brenn/client_lib/room/dispatch.hpp"

namespace brenn::client {

namespace {
PackError packing_error(const common::msgpack::MessagePackEncodeError& e) {
  // The chain "packing user value" over the writer's text, shown as one line.
  return PackError{"packing user value: " + e.display()};
}
}  // namespace

base::Result<common::records::UserData, PackError> pack_user_data(const common::records::UserData& data) {
  if (data.is_binary()) return data;
  auto packed = data.to_binary();
  if (!packed.ok()) return base::Err{packing_error(packed.error())};
  return std::move(packed).value();
}

base::Result<common::records::HelloRoom, PackError> hello_from_authorization(std::string_view text) {
  auto hello = common::records::hello_from_authorization(text);
  if (!hello.ok()) return base::Err{packing_error(hello.error())};
  return std::move(hello).value();
}

common::msgpack::Value unpack_value(std::span<const std::uint8_t> bytes) {
  auto read = common::msgpack::read_msgpack_value(bytes, kValueDepthLimit);
  if (read.ok() && read.value().remaining == 0) return std::move(read).value().value;
  return common::msgpack::Value(common::msgpack::Binary{std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
}

}  // namespace brenn::client
