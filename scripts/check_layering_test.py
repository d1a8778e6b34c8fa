#!/usr/bin/env python3
"""The layering check on small trees of its own: what it must refuse, and
what it must let through."""

import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import check_layering  # noqa: E402

# Headers every tree holds, so that an include fails for its place in the
# layering, not because the header is missing.
HEADERS = [
    "base/error.h",
    "base/graphic.inc",
    "base/testing/bytes.h",
    "secure_connection/cipher.h",
    "tlv/tlv.h",
    "tlv/testing/tlv_bytes.h",
    "L1_proxy/pkg/ctrl/connect_server.h",
    "L1_proxy/pkg/proxy/proxy_path.h",
    "L1_proxy/pkg/proxy/testing/ga_node.h",
    "tool/speedup_node/node.h",
    "tool/speedup_node/request.h",
    "tool/speedup_node/testing/peers.h",
    "tool/speedup_probe/probe.h",
]

CASES = [
    # (including file, include line, refused)
    ("tlv/tlv.cpp", '#include "base/error.h"', False),
    ("base/error.cpp", '#include "tlv/tlv.h"', True),
    ("base/error.cpp", "#include <tlv/tlv.h>", True),
    ("base/error.cpp", "#include <vector>", False),
    ("base/error.cpp", '  #  include "tlv/tlv.h"', True),
    ("tlv/tlv.cpp", '#include "secure_connection/cipher.h"', True),
    ("L1_proxy/pkg/ctrl/connect_server.cpp", '#include "L1_proxy/pkg/proxy/proxy_path.h"', True),
    ("L1_proxy/pkg/proxy/proxy_path.cpp", '#include "L1_proxy/pkg/ctrl/connect_server.h"', False),
    ("tool/speedup_probe/probe.cpp", '#include "tool/speedup_node/node.h"', True),
    ("tool/speedup_node/main.cpp", '#include "speedup_version.h"', False),
    ("tool/speedup_probe/main.cpp", '#include "speedup_version.h"', True),
    # Test helpers: test code of the module or above only.
    ("tlv/tlv.cpp", '#include "base/testing/bytes.h"', True),
    ("tlv/tlv_test.cpp", '#include "base/testing/bytes.h"', False),
    ("tlv/tlv_test.cpp", '#include "L1_proxy/pkg/proxy/testing/ga_node.h"', True),
    ("tlv/testing/tlv_bytes.cpp", '#include "tlv/testing/tlv_bytes.h"', False),
    ("base/testing/bytes.cpp", '#include "tlv/testing/tlv_bytes.h"', True),
    ("tool/speedup_node/node_test.cpp", '#include "tool/speedup_node/testing/peers.h"', False),
    ("tool/speedup_node/node.cpp", '#include "tool/speedup_node/testing/peers.h"', True),
    ("tests/node_e2e_test.cpp", '#include "tool/speedup_node/testing/peers.h"', False),
    ("tests/node_e2e_test.cpp", '#include "tool/speedup_node/node.h"', True),
    ("fuzz/node_request_fuzz.cpp", '#include "tool/speedup_node/request.h"', False),
    ("fuzz/node_request_fuzz.cpp", '#include "tool/speedup_node/node.h"', True),
    ("fuzz/tlv_read_fuzz.cpp", '#include "base/testing/bytes.h"', False),
    ("bench/bench.cpp", '#include "base/testing/bytes.h"', True),
    # Spelling: from the project root, naming a header that is there.
    ("base/unicode.cpp", '#include "graphic.inc"', True),
    ("base/unicode.cpp", '#include "base/graphic.inc"', False),
    ("tlv/tlv.cpp", '#include "../base/error.h"', True),
    ("tlv/tlv.cpp", '#include "base/no_such.h"', True),
    # A folder without a rule is a fault of its own.
    ("newmodule/thing.cpp", '#include "base/error.h"', True),
]


def make_tree(root: Path, files: dict):
    for path in HEADERS:
        files.setdefault(path, "")
    for path, text in files.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text(text + "\n")


class CheckLayeringTest(unittest.TestCase):
    def test_cases(self):
        for path, line, refused in CASES:
            with self.subTest(path=path, line=line), tempfile.TemporaryDirectory() as tmp:
                root = Path(tmp)
                make_tree(root, {path: "// a comment\n" + line})
                report = check_layering.check(root)
                faults = [f for f in report.faults if f.path == path]
                self.assertEqual(bool(faults), refused, [str(f) for f in report.faults])
                if refused and faults[0].line != 0:
                    self.assertEqual(faults[0].line, 2)
                # Nothing else in the tree is at fault.
                self.assertEqual(len(faults), len(report.faults))

    def test_build_trees_are_not_read(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            make_tree(root, {
                "out/CMakeCache.txt": "",
                "out/generated/bad.cpp": '#include "tlv/tlv.h"',
                "build-asan/whatever.cpp": '#include "tlv/tlv.h"',
            })
            report = check_layering.check(root)
            self.assertEqual(report.faults, [])
            self.assertEqual(report.files, len(HEADERS))

    def test_exit_status_and_lines(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            make_tree(root, {"base/a.cpp": '#include "tlv/tlv.h"\n#include "tlv/tlv.h"'})
            self.assertEqual(check_layering.main(["--root", tmp]), 1)
            report = check_layering.check(root)
            self.assertEqual([str(f) for f in report.faults], [
                'base/a.cpp:1: includes "tlv/tlv.h": not among what base/ may include: base/',
                'base/a.cpp:2: includes "tlv/tlv.h": not among what base/ may include: base/',
            ])
            (root / "base/a.cpp").write_text('#include "base/error.h"\n')
            self.assertEqual(check_layering.main(["--root", tmp]), 0)


if __name__ == "__main__":
    unittest.main()
