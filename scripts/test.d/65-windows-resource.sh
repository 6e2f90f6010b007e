#!/usr/bin/env bash
# The Windows program's resources: the committed icons are what the page's
# logo gives, the resource script compiles with windres, its version and the
# manifest's agree with AppVersion, and the manifest asks for what the program
# needs (no elevation, Windows 10/11, long paths).
set -euo pipefail
cd "$(dirname "$0")/../.."

scripts/make-icons --check

rc=src/platform/windows/quorvex-sync.rc
manifest=src/platform/windows/quorvex-sync.exe.manifest
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
x86_64-w64-mingw32-windres -I assets -I src/platform/windows "$rc" -O coff -o "$tmp/res.o"
x86_64-w64-mingw32-windres -I assets -I src/platform/windows "$rc" -O res -o "$tmp/q.res"

version=$(sed -n 's/.*AppVersion = "\([0-9.]*\)".*/\1/p' src/app.h)
[ -n "$version" ] || { echo "65-windows-resource: no AppVersion in src/app.h" >&2; exit 1; }

python3 - "$tmp/q.res" "$manifest" "$version" <<'PY'
import struct, sys, xml.etree.ElementTree as ET
res_path, manifest_path, version = sys.argv[1:]
fail = []

# The .res file: a list of entries, each a header then data, 4-byte aligned.
def entries(data):
    pos = 0
    while pos + 8 <= len(data):
        size, header = struct.unpack_from("<II", data, pos)
        def ident(at):
            if struct.unpack_from("<H", data, at)[0] == 0xFFFF:
                return struct.unpack_from("<H", data, at + 2)[0], at + 4
            end = at
            while struct.unpack_from("<H", data, end)[0] != 0:
                end += 2
            return data[at:end].decode("utf-16-le"), end + 2
        rtype, at = ident(pos + 8)
        name, at = ident(at)
        start = pos + header
        yield rtype, name, data[start:start + size]
        pos = (start + size + 3) & ~3

data = open(res_path, "rb").read()
found = {}
for rtype, name, body in entries(data):
    found.setdefault(rtype, []).append((name, body))

# Version record (type 16): the fixed part's numbers and the strings.
want = tuple(int(x) for x in version.split(".")) + (0,)
versions = found.get(16, [])
if len(versions) != 1:
    fail.append(f"{len(versions)} version records")
else:
    body = versions[0][1]
    at = body.find(struct.pack("<I", 0xFEEF04BD))
    ms, ls, pms, pls = struct.unpack_from("<IIII", body, at + 8)
    got = (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    pgot = (pms >> 16, pms & 0xFFFF, pls >> 16, pls & 0xFFFF)
    if got != want or pgot != want:
        fail.append(f"binary version {got}/{pgot}, AppVersion is {version}")
    text = body.decode("utf-16-le", "replace")
    for key in ("FileVersion", "ProductVersion"):
        if f"{key}\0{version}\0" not in text.replace("\0\0", "\0"):
            fail.append(f"{key} is not {version}")
    if "Quorvex Sync" not in text:
        fail.append("no product name Quorvex Sync")

# Icons (256 is stored as 0): the program's, group 1, first and in six
# sizes; the notification-area icon's four states (101 to 104, tray_ids.h)
# in the four small sizes.
groups = found.get(14, [])
want_sizes = {1: [16, 24, 32, 48, 64, 256]}
want_sizes.update({n: [16, 20, 24, 32] for n in (101, 102, 103, 104)})
if [n for n, _ in groups] != sorted(want_sizes):
    fail.append(f"icon groups {[n for n, _ in groups]}, want {sorted(want_sizes)}")
for name, body in groups:
    count = struct.unpack_from("<H", body, 4)[0]
    sizes = sorted(body[6 + 14 * i] or 256 for i in range(count))
    if sizes != want_sizes.get(name):
        fail.append(f"icon {name} sizes {sizes}")

# The manifest (type 24, id 1) is the file, unchanged.
manifests = found.get(24, [])
if [n for n, _ in manifests] != [1] or manifests[0][1] != open(manifest_path, "rb").read():
    fail.append("the manifest resource is not id 1 with the manifest file's bytes")

ns = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3",
      "c": "urn:schemas-microsoft-com:compatibility.v1",
      "ws16": "http://schemas.microsoft.com/SMI/2016/WindowsSettings"}
root = ET.parse(manifest_path).getroot()
ident = root.find("v1:assemblyIdentity", ns)
if ident is None or ident.get("version") != ".".join(map(str, want)):
    fail.append("assemblyIdentity version is not AppVersion")
level = root.find(".//v3:requestedExecutionLevel", ns)
if level is None or level.get("level") != "asInvoker":
    fail.append("execution level is not asInvoker")
oses = {e.get("Id") for e in root.findall(".//c:supportedOS", ns)}
if "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}" not in oses:
    fail.append("no supportedOS entry for Windows 10/11")
lp = root.find(".//ws16:longPathAware", ns)
if lp is None or lp.text != "true":
    fail.append("longPathAware is not true")

for f in fail:
    print("65-windows-resource:", f, file=sys.stderr)
sys.exit(1 if fail else 0)
PY
echo "-- windows resource: compiles, version $version, manifest as wanted"
