// Runs Python's json module over texts we wrote: each text is parsed keeping member order and
// written again compactly (optionally with sort_keys or indent=2); the answer must be the same
// bytes. One python3 process serves a whole table.
#pragma once

#include <base/bytes.hpp>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <vector>

namespace korvane::coding::testing {

// Returns, for each text, Python's rewrite of it (or "ERROR: ..." when Python refused it).
inline std::vector<std::string> python_rewrite(const std::vector<std::string>& texts, const char* mode = "compact") {
  std::string script =
      "import sys, json, collections\n"
      "mode = sys.argv[1]\n"
      "for line in sys.stdin:\n"
      "    t = bytes.fromhex(line.strip()).decode('utf-8')\n"
      "    try:\n"
      "        v = json.loads(t, object_pairs_hook=collections.OrderedDict)\n"
      "        if mode == 'sorted': o = json.dumps(v, separators=(',', ':'), ensure_ascii=False, sort_keys=True)\n"
      "        elif mode == 'indent': o = json.dumps(v, indent=2, ensure_ascii=False)\n"
      "        else: o = json.dumps(v, separators=(',', ':'), ensure_ascii=False)\n"
      "    except Exception as e:\n"
      "        o = 'ERROR: ' + str(e)\n"
      "    sys.stdout.write(o.encode('utf-8').hex() + '\\n')\n";
  char in_path[] = "/tmp/pyjson-in-XXXXXX";
  int fd = mkstemp(in_path);
  FILE* f = fdopen(fd, "w");
  for (const auto& t : texts) std::fprintf(f, "%s\n", base::hex_encode(base::as_bytes(t)).c_str());
  std::fclose(f);
  char script_path[] = "/tmp/pyjson-py-XXXXXX";
  int sfd = mkstemp(script_path);
  FILE* sf = fdopen(sfd, "w");
  std::fputs(script.c_str(), sf);
  std::fclose(sf);
  std::string cmd = std::string("python3 ") + script_path + " " + mode + " < " + in_path;
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<std::string> out;
  char buf[1 << 16];
  std::string line;
  while (p && std::fgets(buf, sizeof buf, p)) {
    line += buf;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      auto bytes = base::hex_decode(line);
      out.push_back(bytes ? std::string(bytes->begin(), bytes->end()) : "ERROR: hex");
      line.clear();
    }
  }
  if (p) pclose(p);
  std::remove(in_path);
  std::remove(script_path);
  return out;
}

}  // namespace korvane::coding::testing
