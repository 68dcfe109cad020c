#!/usr/bin/env python3
"""Fails when a file of a service or of the driver framework reaches up or
sideways: an include of a host header (system-service/) or of another
service's private sources (services/<other>/src/).

Services know only core; the host composes them. A reach past that line
compiles as long as some include path happens to allow it, so it is checked
here rather than left to the build.

Usage: scripts/check-layering.py [source tree]   (default: this checkout)
Prints one line per offending include and exits 1 when there is any.
"""
import functools
import pathlib
import re
import sys

SOURCE_SUFFIXES = {".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx", ".ipp", ".inl"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


@functools.lru_cache(maxsize=None)
def provides(module, name):
    """Whether a file of the module can be meant by the include name."""
    return any(True for _ in module.rglob(name)) if "*" not in name else False


def main():
    top = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    top = top.resolve()
    host = top / "system-service"
    services = top / "services"

    # The names by which a host header can be included: its path below its
    # module's include/ folder ("ostrel/host/SystemService.hpp").
    host_names = {}
    for include_dir in host.glob("*/include"):
        for header in include_dir.rglob("*"):
            if header.is_file():
                host_names[header.relative_to(include_dir).as_posix()] = header
    # Names below core's include folders: a host header of the same name
    # would be ambiguous, and core's wins for a service.
    core_names = set()
    for include_dir in [top / "core" / "include", *top.glob("core/*/include")]:
        for header in include_dir.rglob("*"):
            if header.is_file():
                core_names.add(header.relative_to(include_dir).as_posix())

    # Each service's private headers by their path below its src/ folder.
    private = {}
    for src in services.glob("*/src"):
        for header in src.rglob("*"):
            if header.is_file():
                private.setdefault(header.relative_to(src).as_posix(), []).append(src.parent.name)

    checked = [services, top / "TessalDriver"]
    failures = []
    files = 0
    for root in checked:
        for path in sorted(root.rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            files += 1
            relative = path.relative_to(top)
            own_service = relative.parts[1] if relative.parts[0] == "services" else None
            own_module = top.joinpath(*relative.parts[:2]) if own_service else root
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                bracket, name = match.groups()
                reason = None
                if bracket == '"':
                    target = (path.parent / name).resolve()
                    if target.is_file():
                        inside = target.relative_to(top).parts if target.is_relative_to(top) else ()
                        if inside[:1] == ("system-service",):
                            reason = "includes a host header"
                        elif inside[:1] == ("services",) and len(inside) > 2 and inside[2] == "src" \
                                and inside[1] != own_service:
                            reason = f"includes a private header of service {inside[1]}"
                        if reason:
                            failures.append(f"{relative}:{number}: {reason}: {name}")
                        continue
                if name in host_names and name not in core_names:
                    reason = f"includes a host header ({host_names[name].relative_to(top)})"
                elif name in private and own_service not in private[name] and \
                        not provides(own_module, name) and not provides(top / "core", name):
                    # Found only among other services' private headers.
                    owners = ", ".join(sorted(private[name]))
                    reason = f"includes a private header of service {owners}"
                if reason:
                    failures.append(f"{relative}:{number}: {reason}: {name}")

    # A tree moved away from the folders named here would pass unread.
    if files == 0 or not host_names or not private:
        print(f"layering: found {files} source files, {len(host_names)} host headers and {len(private)} private "
              f"headers below {top}: nothing to check", file=sys.stderr)
        return 1
    for failure in failures:
        print(failure)
    if failures:
        print(f"layering: {len(failures)} include(s) reach past a service's own module and core", file=sys.stderr)
        return 1
    print(f"layering: services and drivers include only core and their own module ({files} files)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
