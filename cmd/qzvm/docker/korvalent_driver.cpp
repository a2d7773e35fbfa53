// KorvalentDriver: hands each protocol call to one storage operation. It
// holds no state, runs no command of its own and writes no log record.
#include "cmd/qzvm/docker/korvalent_driver.h"

#include <optional>

#include "base/strconv.h"
#include "cmd/qzvm/docker/korvalent_api.h"

namespace korvalent {

using plugin_protocol::Request;
using plugin_protocol::Response;

namespace {

// Names and values reach the storage tools as command-line words. A name
// with "/" would leave the mount-point prefix; an empty one adds no word, so
// the next value would slide into its place; one that begins with "-" would
// be read as an option. None of them can name a volume safely.
std::optional<std::string> refuseName(const std::string& name) {
  if (name.empty()) return "Invalid volume name \"\": a volume name must not be empty";
  if (name.find('/') != std::string::npos)
    return "Invalid volume name \"" + name + "\": a volume name must not contain \"/\"";
  if (name[0] == '-') return "Invalid volume name \"" + name + "\": a volume name must not begin with \"-\"";
  return std::nullopt;
}

std::optional<std::string> refuseOption(const char* key, const std::string& value) {
  if (!value.empty() && value[0] == '-')
    return "Invalid value \"" + value + "\" of option " + key + ": it must not begin with \"-\"";
  return std::nullopt;
}

Response failure(std::string text) {
  Response r;
  r.Err = std::move(text);
  return r;
}

// The create options, read exactly as their keys stand.
struct CreateOptions {
  std::string size, layout, iocache, sourcevol, cacheobjsize, cluster, service_group, extended_attr,
      extended_fs_attr;
  int64_t maxiops = 0;
};

CreateOptions readOptions(const Request& req) {
  CreateOptions o;
  if (!req.Options) return o;
  for (const auto& [key, value] : *req.Options) {
    if (key == "size") o.size = value;
    else if (key == "layout") o.layout = value;
    else if (key == "iocache") o.iocache = value;
    else if (key == "maxiops") o.maxiops = readMaxIops(value);
    else if (key == "sourcevol") o.sourcevol = value;
    else if (key == "cacheobjsize") o.cacheobjsize = value;
    else if (key == "cluster") o.cluster = value;
    else if (key == "service_group") o.service_group = value;
    else if (key == "extended_attr") o.extended_attr = value;
    else if (key == "extended_fs_attr") o.extended_fs_attr = value;
  }
  return o;
}

}  // namespace

int64_t readMaxIops(const std::string& value) { return base::parseInt64(value).value; }

Response KorvalentDriver::Create(Request req) {
  if (auto refusal = refuseName(req.Name)) return failure(*refusal);

  ConfigValues config = readDefaultFile();
  // An existing volume is a success whatever the options say.
  if (volumeExist(config, req.Name)) return Response();

  CreateOptions o = readOptions(req);
  for (const auto& [key, value] : {std::pair<const char*, const std::string&>{"sourcevol", o.sourcevol},
                                   {"size", o.size},
                                   {"service_group", o.service_group}}) {
    if (auto refusal = refuseOption(key, value)) return failure(*refusal);
  }
  Error err = CreateVolume(config, req.Name, o.size, o.layout, o.iocache, o.maxiops, o.sourcevol, o.cacheobjsize,
                           o.cluster, o.service_group, o.extended_attr, o.extended_fs_attr);
  if (err) return failure(err.text());
  return Response();
}

Response KorvalentDriver::Remove(Request req) {
  if (auto refusal = refuseName(req.Name)) return failure(*refusal);
  if (Error err = RemoveVolume(req.Name)) return failure(err.text());
  return Response();
}

Response KorvalentDriver::Path(Request req) {
  if (auto refusal = refuseName(req.Name)) return failure(*refusal);
  PathResult r = PathVolume(req.Name);
  if (r.err) return failure(r.err.text());
  Response out;
  out.Mountpoint = r.path;
  return out;
}

Response KorvalentDriver::Mount(Request req) {
  if (auto refusal = refuseName(req.Name)) return failure(*refusal);
  PathResult r = MountVolume(req.Name);
  if (r.err) return failure(r.err.text());
  Response out;
  out.Mountpoint = r.path;
  return out;
}

Response KorvalentDriver::Unmount(Request req) {
  if (auto refusal = refuseName(req.Name)) return failure(*refusal);
  if (Error err = UnmountVolume(req.Name)) return failure(err.text());
  return Response();
}

Response KorvalentDriver::Get(Request req) {
  if (auto refusal = refuseName(req.Name)) return failure(*refusal);
  PathResult r = PathVolume(req.Name);
  if (r.err) return failure(r.err.text());
  Response out;
  out.Volume = plugin_protocol::Volume{req.Name, r.path};
  return out;
}

Response KorvalentDriver::List(Request) {
  ListResult r = ListOfVolumes();
  if (r.err) return failure(r.err.text());
  Response out;
  for (const auto& [volume, dir] : r.list) {
    if (!out.Volumes) out.Volumes.emplace();
    out.Volumes->push_back(plugin_protocol::Volume{volume, dir});
  }
  return out;
}

Response KorvalentDriver::Capabilities(Request) {
  Response out;
  out.Capabilities.Scope = GetVolumeScope();
  return out;
}

}  // namespace korvalent
