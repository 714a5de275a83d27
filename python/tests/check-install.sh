#!/usr/bin/env bash
# Installs the build into a scratch prefix, moves it, and checks that the
# interpreter imports fotrel from it and finds the installed modules.
# Usage: check-install.sh CMAKE BUILD_DIR WORK_DIR PYTHON PACKAGE_DIR
set -euo pipefail
cmake=$1 build=$2 work=$3 python=$4 packageDir=$5
rm -rf "$work"
mkdir -p "$work"
"$cmake" --install "$build" --prefix "$work/first" >/dev/null
mv "$work/first" "$work/moved"
prefix="$work/moved"
cd /
PYTHONPATH="$prefix/$packageDir" QZ_MODULE_PATH= "$python" - "$prefix" <<'PYTHON'
import sys
import numpy as np
import fotrel
prefix = sys.argv[1]
assert fotrel.__file__.startswith(prefix + "/"), fotrel.__file__
folder = fotrel._fotrel.search_path()[-1]
assert folder == prefix + "/lib/fotrel/modules", folder
result = fotrel.lutquot(np.array([[1, 2, 3, 5]], np.uint16), 2.0)
assert result.tolist() == [[1, 1, 2, 3]], result
import importlib.metadata
assert importlib.metadata.version("fotrel") == fotrel.__version__, fotrel.__version__
assert importlib.metadata.distribution("fotrel").locate_file("fotrel").samefile(
    fotrel.__file__.rsplit("/", 1)[0])
# The type stubs the build made from the descriptions are installed with it.
import pathlib
package = pathlib.Path(fotrel.__file__).parent
assert (package / "py.typed").is_file()
for stub in ("__init__.pyi", "dask.pyi"):
    assert ("def lutquot(image: ArrayLike, factor: ArrayLike, *, channel_axis: int | None = ...)"
            in (package / stub).read_text()), stub
PYTHON
echo "installed package imported from $prefix"
