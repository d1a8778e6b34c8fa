// Renderings, flags and classification of a DialPath. Values are copied as
// they are, without escaping: a separator inside an address cannot be told
// from one between addresses, which callers that key on these texts accept.
#include "L1_proxy/pkg/proxy/proxy_path.h"

namespace proxy {

std::string DialPath::Key(std::string_view network) const {
  std::string out(network);
  for (const DialPathNode& node : PathNodes) {
    out += '@';
    out += node.Nexthop;
  }
  out += "@@";
  out += ConnId;
  return out;
}

std::string DialPath::String() const {
  std::string out = base::Sprintf("(%X)", Flag);
  for (const DialPathNode& node : PathNodes) {
    out += node.Nexthop;
    out += '=';
  }
  out += ConnId;
  return out;
}

std::vector<std::string> DialPath::ToArray() const {
  std::vector<std::string> out;
  out.reserve(PathNodes.size());
  for (const DialPathNode& node : PathNodes) {
    out.push_back("[" + node.Proto + "]" + node.Nexthop);
  }
  return out;
}

DialPathNode* DialPath::LastNode() {
  return PathNodes.empty() ? nullptr : &PathNodes.back();
}

const DialPathNode* DialPath::LastNode() const {
  return PathNodes.empty() ? nullptr : &PathNodes.back();
}

std::pair<std::string, std::string> DialPath::GetLastAddr() const {
  const DialPathNode* last = LastNode();
  if (last == nullptr || last->Nexthop.empty()) return {"", ""};
  const std::string_view addr = last->Nexthop;

  // "[v6]" or "[v6]:port": a lone "[" as host would help nobody.
  if (addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close != std::string_view::npos) {
      const std::string_view rest = addr.substr(close + 1);
      if (rest.empty()) return {std::string(addr.substr(1, close - 1)), ""};
      if (rest.front() == ':' && rest.find(':', 1) == std::string_view::npos) {
        return {std::string(addr.substr(1, close - 1)), std::string(rest.substr(1))};
      }
    }
  }

  const size_t first = addr.find(':');
  if (first == std::string_view::npos) return {std::string(addr), ""};
  const size_t lastColon = addr.rfind(':');
  return {std::string(addr.substr(0, first)), std::string(addr.substr(lastColon + 1))};
}

void DialPath::SetFlag(uint8_t flag) {
  Flag = static_cast<uint8_t>(Flag | flag);
}

bool DialPath::CheckFlag(uint8_t cflag) const {
  return (Flag & cflag) == cflag;
}

std::string DialPath::GetPathType() const {
  for (const DialPathNode& node : PathNodes) {
    if (node.NodeType == "SpeedUpOn" || node.NodeType == "SpeedUpOff") return "speedup";
  }
  return "direct";
}

}  // namespace proxy
