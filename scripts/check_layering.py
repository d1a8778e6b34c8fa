#!/usr/bin/env python3
"""check_layering.py [--root DIR]: fails when a source file includes a
project header its folder may not use.

The modules are layered: the tools -> the proxy (L1_proxy/pkg/proxy,
L1_proxy/pkg/ctrl) -> tlv / secure_connection -> base. Project headers
are spelled from the project's root ("tlv/tlv.h"), so one include folder
serves every target and the compiler alone cannot tell an include that
runs back up from one that runs down. This check can: RULES below lists,
per folder, the include prefixes its code may use.

A folder's rule covers its subfolders; the longest matching folder wins.
`code` is what the programs are built from. Test helpers (`testing/`
folders) are never part of it: only test code may include them, from the
prefixes in `tests`. Test code is a `*_test.cpp` file, a file under a
`testing/` folder, or any file of a folder marked `all_tests`.

Every source folder needs a rule, so a new folder cannot go unchecked.
Exit status 0 when every include is allowed, 1 with one line per fault.
"""

import argparse
import os
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path


@dataclass(frozen=True)
class Rule:
    code: tuple
    tests: tuple = ()
    all_tests: bool = False


BASE = ("base/",)
WIRE = ("tlv/", "secure_connection/") + BASE
PROXY = ("L1_proxy/pkg/proxy/", "L1_proxy/pkg/ctrl/") + WIRE
# The header CMake writes into the build tree (target speedup_version).
VERSION = ("speedup_version.h",)

BASE_TESTING = ("base/testing/",)
TLV_TESTING = ("tlv/testing/",) + BASE_TESTING
PROXY_TESTING = ("L1_proxy/pkg/proxy/testing/",) + TLV_TESTING

RULES = {
    "base/": Rule(code=BASE, tests=BASE_TESTING),
    "secure_connection/": Rule(code=("secure_connection/",) + BASE, tests=BASE_TESTING),
    "tlv/": Rule(code=("tlv/",) + BASE, tests=TLV_TESTING),
    "L1_proxy/pkg/ctrl/": Rule(code=("L1_proxy/pkg/ctrl/",) + BASE, tests=BASE_TESTING),
    "L1_proxy/pkg/proxy/": Rule(code=PROXY, tests=PROXY_TESTING),
    "tool/speedup_probe/": Rule(code=("tool/speedup_probe/",) + PROXY, tests=PROXY_TESTING),
    "tool/speedup_node/": Rule(code=("tool/speedup_node/",) + PROXY + VERSION,
                               tests=("tool/speedup_node/testing/",) + PROXY_TESTING),
    # Whole-program tests: the built programs run as processes, so the
    # tools' own headers stay out apart from their test helpers and the
    # probe's option set, whose usage text the probe must print.
    "tests/": Rule(code=("tests/", "tool/speedup_probe/probe.h") + PROXY + VERSION,
                   tests=("tool/speedup_node/testing/",) + PROXY_TESTING, all_tests=True),
    # The node's replay cache is measured on its own, away from the node.
    "bench/": Rule(code=("bench/", "tool/speedup_node/replay_cache.h",
                         "tool/speedup_node/request.h") + PROXY),
    # The node's request decoder and reader are fuzzed through their own
    # library; the dialer's handshake machine through the proxy module.
    "fuzz/": Rule(code=("fuzz/", "tool/speedup_node/request.h",
                        "tool/speedup_node/request_reader.h") + PROXY, tests=BASE_TESTING,
                  all_tests=True),
}

SOURCE_SUFFIXES = {".h", ".hh", ".hpp", ".c", ".cc", ".cpp", ".cxx", ".inc", ".ipp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]*)[>"]')


@dataclass
class Fault:
    path: str
    line: int
    text: str

    def __str__(self):
        return f"{self.path}:{self.line}: {self.text}"


@dataclass
class Report:
    files: int = 0
    includes: int = 0
    faults: list = field(default_factory=list)


def is_build_tree(path: Path) -> bool:
    return (path / "CMakeCache.txt").exists()


def source_files(root: Path):
    """Relative paths (with '/') of the source files, build trees left out."""
    for dirpath, dirnames, filenames in os.walk(root):
        here = Path(dirpath)
        dirnames[:] = sorted(
            d for d in dirnames
            if not d.startswith(".") and not (here == root and d.startswith("build"))
            and not is_build_tree(here / d))
        for name in sorted(filenames):
            if Path(name).suffix in SOURCE_SUFFIXES:
                yield (here / name).relative_to(root).as_posix()


def rule_for(path: str, rules: dict):
    matches = [folder for folder in rules if path.startswith(folder)]
    return max(matches, key=len) if matches else None


def is_test_code(path: str, rule: Rule) -> bool:
    return rule.all_tests or path.endswith("_test.cpp") or "/testing/" in "/" + path


def is_testing_header(include: str) -> bool:
    return "/testing/" in include


def project_header(root: Path, path: str, bracket: str, include: str, top_folders):
    """(header, fault text): the project header that `include` names, if any."""
    parts = include.split("/")
    if include in VERSION:
        return include, None
    if bracket == "<":
        # A system header, unless it names a folder of the project.
        if parts[0] in top_folders:
            return include, None
        return None, None
    if ".." in parts or "." in parts or not (root / include).is_file():
        if (root / path).parent.joinpath(include).is_file():
            return None, f'"{include}" is spelled from the including folder; spell it from the project root'
        return None, f'"{include}" names no header under the project root (system headers take <>)'
    return include, None


def check(root: Path, rules: dict = RULES) -> Report:
    report = Report()
    top_folders = {p.name for p in root.iterdir() if p.is_dir()}
    for path in source_files(root):
        report.files += 1
        folder = rule_for(path, rules)
        if folder is None:
            report.faults.append(Fault(path, 0, "its folder has no rule in check_layering.py"))
            continue
        rule = rules[folder]
        tests = is_test_code(path, rule)
        text = (root / path).read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            header, fault = project_header(root, path, m.group(1), m.group(2), top_folders)
            if fault:
                report.faults.append(Fault(path, number, fault))
                continue
            if header is None:
                continue
            report.includes += 1
            allowed = rule.tests if is_testing_header(header) else rule.code
            if is_testing_header(header) and not tests:
                why = "a test helper, for test code only"
            elif not any(header.startswith(p) for p in allowed):
                why = f"not among what {folder} may include: " + " ".join(allowed)
            else:
                continue
            report.faults.append(Fault(path, number, f'includes "{header}": {why}'))
    return report


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=Path, default=Path(__file__).resolve().parent.parent)
    args = parser.parse_args(argv)
    report = check(args.root.resolve())
    for fault in report.faults:
        print(fault)
    if report.faults:
        print(f"check_layering: {len(report.faults)} include(s) against the layering", file=sys.stderr)
        return 1
    print(f"check_layering: {report.files} files, {report.includes} project includes, all allowed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
