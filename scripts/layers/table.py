"""The layers of the source tree, bottom first: the one table that both
scripts/check-layers (includes) and scripts/check-links (symbols) read.

A folder's files belong to the deepest listed folder that holds them
(src/cmd/road/x.h is cmd/road, src/cmd/x.h and src/cmd/other/x.h are cmd).
A layer may use its own folder and the folders of lower layers; folders on
one level may not use each other, which would be a cycle between them.
"""

LAYERS = [
    ["util"],
    ["inv"],
    ["formats"],
    ["detect"],
    ["analysis"],
    ["containers"],
    ["walk"],
    ["compare"],
    ["store"],
    ["witness", "journal", "fleet", "rpmdb"],
    ["startup"],
    ["cmd/console"],
    ["cmd/decide"],
    ["cmd/report"],
    ["cmd/schedule"],
    ["cmd/road"],
    ["cmd/hook", "cmd/packages", "cmd/fleet"],
    ["cmd/setup"],
    ["cmd"],
]

PLACE = {name: level for level, names in enumerate(LAYERS) for name in names}

# The first parts of our folders: an include that names one of these is ours.
TOP = {name.split("/", 1)[0] for name in PLACE}


def folder_of(path):
    """The listed folder that owns a path relative to src/ (a file or an
    include target), or None when no listed folder holds it."""
    parts = path.split("/")[:-1]
    for n in range(len(parts), 0, -1):
        name = "/".join(parts[:n])
        if name in PLACE:
            return name
    return None


def library_of(name):
    """The static library a folder builds: cmd/road gives libravo_cmd_road.a."""
    return "libravo_" + name.replace("/", "_") + ".a"


def relation(user, used):
    """How a folder may use another: None when allowed, else "above" or
    "beside" (the same level)."""
    if user == used or PLACE[used] < PLACE[user]:
        return None
    return "above" if PLACE[used] > PLACE[user] else "beside"
