#!/usr/bin/env python3
"""Fails when the documents point at something that is not there: a relative
link between them (README.md, docs/*.md, examples/README.md) whose file or
heading does not exist, or a repository path they name in backticks
(`core/...`, `services/...`, `scripts/...` and the other top folders) that
the tree does not hold.

A path with a placeholder (`services/<name>/`, `*Fuzzer.cpp`, `...`) names a
pattern, not a file, and is not checked; nor is a backtick span with spaces
in it (a command line, whose words may be build outputs). `bench/bench-NAME`
names the benchmark as the build folder holds it: it resolves when
bench/CMakeLists.txt declares NAME (`ostrel_bench(bench-NAME ...)`).

Usage: scripts/check-docs.py [source tree]   (default: this checkout)
Prints one line per broken link or path and exits 1 when there is any.
"""
import pathlib
import re
import sys

TOP_FOLDERS = ("core", "services", "scripts", "testing", "bench", "TessalDriver", "system-service",
               "examples", "cmake", "docs")
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
CODE = re.compile(r"`([^`\n]+)`")
FENCE = re.compile(r"^\s*```")
PLACEHOLDER = re.compile(r"[<>*{}…]|\.\.\.")


def bench_targets(top):
    declared = top / "bench" / "CMakeLists.txt"
    text = declared.read_text(encoding="utf-8") if declared.is_file() else ""
    return set(re.findall(r"^\s*ostrel_bench\(\s*([\w-]+)", text, re.MULTILINE))


def documents(top):
    found = [top / "README.md", top / "examples" / "README.md"]
    found += sorted((top / "docs").glob("*.md"))
    return [d for d in found if d.is_file()]


def anchor(heading):
    """The fragment a heading gets on the hosting site: lower case, spaces to
    dashes, punctuation but dashes and underscores dropped."""
    text = re.sub(r"[`*_]{1,2}([^`*_]+)[`*_]{1,2}", r"\1", heading.strip()).lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(document, cache={}):
    if document not in cache:
        names, seen = set(), {}
        in_fence = False
        for line in document.read_text(encoding="utf-8").splitlines():
            if FENCE.match(line):
                in_fence = not in_fence
            match = None if in_fence else re.match(r"#{1,6}\s+(.*)", line)
            if match:
                base = anchor(match.group(1))
                count = seen.get(base, 0)
                seen[base] = count + 1
                names.add(base if count == 0 else f"{base}-{count}")
        cache[document] = names
    return cache[document]


def prose(text):
    """The document's lines with fenced and indented code blocks left out;
    their examples are commands, not references."""
    in_fence = False
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line):
            in_fence = not in_fence
            continue
        if in_fence or line.startswith("    "):
            continue
        yield number, line


def check(top):
    problems = []
    benches = bench_targets(top)
    for document in documents(top):
        shown = document.relative_to(top)
        for number, line in prose(document.read_text(encoding="utf-8")):
            for target in LINK.findall(line):
                if re.match(r"[a-z][a-z0-9+.-]*:", target):
                    continue  # http:, https:, mailto:
                path, _, fragment = target.partition("#")
                linked = (document.parent / path).resolve() if path else document
                if not linked.exists():
                    problems.append(f"{shown}:{number}: link to {target}: no such file")
                elif fragment and linked.suffix == ".md" and fragment not in anchors(linked):
                    problems.append(f"{shown}:{number}: link to {target}: no such heading")
            for span in CODE.findall(line):
                path = span.rstrip(".,;:")
                if " " in path or "/" not in path or PLACEHOLDER.search(path):
                    continue
                if path.split("/", 1)[0] not in TOP_FOLDERS:
                    continue
                parts = path.split("/")
                if parts[0] == "bench" and len(parts) == 2 and parts[1] in benches:
                    continue
                if not (top / path).exists():
                    problems.append(f"{shown}:{number}: path `{span}` does not exist")
    return problems


def main():
    top = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    problems = check(top.resolve())
    for problem in problems:
        print(problem)
    if problems:
        print(f"check-docs: {len(problems)} broken link(s) or path(s)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
