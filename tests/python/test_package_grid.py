"""korvex grids: layout, slabs within a memory budget, .npy output, slice pictures and iso-surfaces."""

import errno
import os
import subprocess
import sys

import numpy as np
import pytest
import trimesh
from scipy.spatial import cKDTree

import korvex
from korvex.grid_evaluation import BYTES_PER_SLAB_SAMPLE, ENGINE_RESERVE
from package_fixtures import mesh_path


@pytest.fixture(scope="module")
def sphere():
    mesh = trimesh.creation.icosphere(3, radius=0.8)
    return mesh, korvex.Surface.from_trimesh(mesh)


@pytest.mark.parametrize("arguments, shape, spacing", [
    (dict(resolution=5, bounds=[[0, 0, 0], [1, 2, 4]]), (5, 5, 5), [0.25, 0.5, 1.0]),
    (dict(resolution=(3, 2, 1), bounds=[[0, 0, 0], [1, 2, 4]]), (3, 2, 1), [0.5, 2.0, 4.0]),
    (dict(spacing=0.5, bounds=[[0, 0, 0], [1, 2, 4.2]]), (3, 5, 9), [0.5, 0.5, 0.5]),
    (dict(spacing=(0.5, 1.0, 2.0), bounds=[[-1, 0, 0], [1, 2, 4]]), (5, 3, 3), [0.5, 1.0, 2.0]),
], ids=["isotropic count", "count per axis", "isotropic spacing", "spacing per axis"])
def test_layout_and_values(sphere, arguments, shape, spacing):
    _, surface = sphere
    grid = surface.grid(progress=False, **arguments)
    assert grid.values.shape == shape and grid.values.dtype == np.float32
    np.testing.assert_allclose(grid.spacing, spacing)
    np.testing.assert_allclose(grid.origin, np.asarray(arguments["bounds"], float)[0])
    points = grid.points()
    np.testing.assert_allclose(points[-1], grid.bounds[1], rtol=1e-6)
    np.testing.assert_array_equal(grid.values.reshape(-1), surface.winding_number(points))


def test_default_bounds_are_the_padded_surface_box(sphere):
    _, surface = sphere
    grid = surface.grid(9, padding=0.25, progress=False)
    np.testing.assert_allclose(grid.bounds, surface.bounds + np.array([[-0.4], [0.4]]), rtol=1e-6)
    assert grid.values[4, 4, 4] == pytest.approx(1.0, abs=1e-3) and grid.values[0, 0, 0] == pytest.approx(0.0, abs=1e-3)


def test_slabs_and_memory_maps_hold_the_same_values(sphere, tmp_path):
    _, surface = sphere
    whole = surface.grid(24, progress=False)
    layer_bytes = 24 * 24 * BYTES_PER_SLAB_SAMPLE
    slabs = surface.grid(24, memory_budget=ENGINE_RESERVE + 24 ** 3 * 4 + 5 * layer_bytes, progress=False)  # 5 layers
    path = tmp_path / "field.npy"
    mapped = surface.grid(24, memory_budget=ENGINE_RESERVE + 3 * layer_bytes, out=path, progress=False)
    provided = np.empty((24, 24, 24), np.float32)
    filled = surface.grid(24, out=provided, progress=False)
    for values in (slabs.values, mapped.values, np.load(path), filled.values):
        np.testing.assert_array_equal(values, whole.values)
    assert isinstance(mapped.values, np.memmap) and filled.values is provided


def no_space(*arguments):
    raise OSError(errno.ENOSPC, "No space left on device")


def interrupted_after_the_first_slab(surface, monkeypatch):
    evaluate, calls = surface.winding_number, []

    def evaluated(points, *arguments):
        calls.append(len(points))
        if len(calls) > 1:
            raise KeyboardInterrupt
        return evaluate(points, *arguments)

    monkeypatch.setattr(surface, "winding_number", evaluated)


@pytest.mark.parametrize("failure, error, message", [
    (lambda surface, monkeypatch: monkeypatch.setattr(os, "posix_fallocate", no_space), OSError,
     r"not enough space for a 24x24x24 grid \(0.1 MiB\) in "),
    (interrupted_after_the_first_slab, KeyboardInterrupt, None),
], ids=["full disk", "interrupted"])
def test_a_grid_file_that_cannot_be_completed_leaves_the_old_file_whole(sphere, monkeypatch, tmp_path, failure,
                                                                        error, message):
    _, surface = sphere
    path = tmp_path / "field.npy"
    np.save(path, np.arange(10, dtype=np.float32))
    before = path.read_bytes()
    failure(surface, monkeypatch)
    layer_bytes = 24 * 24 * BYTES_PER_SLAB_SAMPLE
    with pytest.raises(error, match=message):
        surface.grid(24, memory_budget=ENGINE_RESERVE + 3 * layer_bytes, out=path, progress=False)
    assert path.read_bytes() == before
    assert [p.name for p in tmp_path.iterdir()] == ["field.npy"]


def test_a_file_system_without_fallocate_gets_its_space_written(sphere, monkeypatch, tmp_path):
    _, surface = sphere

    def unsupported(*arguments):
        raise OSError(errno.EOPNOTSUPP, "Operation not supported")

    monkeypatch.setattr(os, "posix_fallocate", unsupported)
    path = tmp_path / "field.npy"
    grid = surface.grid(24, out=path, progress=False)
    np.testing.assert_array_equal(np.load(path), surface.grid(24, progress=False).values)
    assert grid.values.filename == str(path) and [p.name for p in tmp_path.iterdir()] == ["field.npy"]


def test_exact_grid(sphere):
    _, surface = sphere
    grid = surface.grid(6, exact=True, progress=False)
    np.testing.assert_array_equal(grid.values.reshape(-1), surface.winding_number(grid.points(), exact=True))


def test_progress_bar_can_be_turned_off(sphere, capsys):
    _, surface = sphere
    surface.grid(8, progress=True)
    assert "winding numbers" in capsys.readouterr().err
    surface.grid(8, progress=False)
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize("arguments, error, message", [
    (dict(resolution=0), ValueError, "at least 1"),
    (dict(resolution=(4, 4)), ValueError, "one value or three"),
    (dict(resolution=2.5), ValueError, "whole numbers"),
    (dict(), ValueError, "resolution or spacing"),
    (dict(resolution=4, spacing=0.1), ValueError, "resolution or spacing"),
    (dict(spacing=0.0), ValueError, "spacing must be positive"),
    (dict(spacing=1e-300), ValueError, "more samples along an axis than the largest grid"),
    (dict(resolution=10 ** 7), ValueError, "10000000x10000000x10000000 samples is more than the largest"),
    (dict(resolution=4, bounds=[[0, 0, 0], [1, np.inf, 1]]), ValueError, "finite"),
    (dict(resolution=4, bounds=[[0, 0, 0], [1, 0, 1]]), ValueError, "exceed"),
    (dict(resolution=4, bounds=[0, 1]), ValueError, r"shape \(2, 3\)"),
    (dict(resolution=4, padding=-1.0), ValueError, "padding"),
    (dict(resolution=512, memory_budget=256 << 20), ValueError,
     r"512x512x512 grid needs at least .* MiB, more than the memory budget of 256.0 MiB.*out="),
    (dict(resolution=512, memory_budget=8 << 20, out="field.npy"), ValueError, "memory budget of 8.0 MiB"),
    (dict(resolution=4, memory_budget=0), ValueError, "positive"),
    (dict(resolution=4, out="field.txt"), ValueError, ".npy"),
    (dict(resolution=4, out="missing/field.npy"), FileNotFoundError, "directory"),
    (dict(resolution=4, out=np.empty((4, 4, 3), np.float32)), ValueError, "shape"),
    (dict(resolution=4, beta=-2.0), ValueError, "beta"),
], ids=lambda value: None)
def test_bad_grids_raise_before_any_work(sphere, monkeypatch, tmp_path, arguments, error, message):
    _, surface = sphere
    monkeypatch.chdir(tmp_path)
    evaluated = []
    evaluate = surface.winding_number

    def recorded(points, *arguments):
        evaluated.append(len(points))
        return evaluate(points, *arguments)

    monkeypatch.setattr(surface, "winding_number", recorded)
    with pytest.raises(error, match=message):
        surface.grid(progress=False, **arguments)
    assert not any(evaluated)


def real_surface(name):
    path = mesh_path(name)
    if not path.exists():
        pytest.skip(f"{path} is missing: run scripts/fetch_test_data.sh")
    return trimesh.load(path, process=False, force="mesh"), korvex.load(path)


@pytest.fixture(scope="module")
def fandisk_grid():
    mesh, surface = real_surface("fandisk")
    return mesh, surface.grid(40, progress=False)


def test_slice_picture_shows_inside_and_outside(fandisk_grid, tmp_path):
    import matplotlib.image

    _, grid = fandisk_grid
    path = tmp_path / "slice.png"
    grid.save_slice(path, axis=1, dpi=50)
    picture = matplotlib.image.imread(path)[..., :3]
    assert picture.shape[1] == 320  # 6.4 inches at 50 dots per inch
    # viridis at 0 (outside, dark violet) and at 1 (inside, yellow) both appear
    outside = np.all(np.abs(picture - [0.267, 0.005, 0.329]) < 0.06, axis=-1)
    inside = np.all(np.abs(picture - [0.993, 0.906, 0.144]) < 0.06, axis=-1)
    assert outside.mean() > 0.05 and inside.mean() > 0.02
    with pytest.raises(ValueError, match="index"):
        grid.save_slice(path, axis=0, index=40)


@pytest.mark.parametrize("suffix", [".ply", ".stl", ".obj"])
def test_isosurface_round_trip(fandisk_grid, tmp_path, suffix):
    mesh, grid = fandisk_grid
    path = tmp_path / f"iso{suffix}"
    grid.save_isosurface(path)
    read = trimesh.load(path, force="mesh")
    assert read.is_watertight
    assert read.volume == pytest.approx(mesh.volume, rel=0.05)  # positive: faces point outward
    distances, _ = cKDTree(mesh.sample(200000, seed=0)).query(read.vertices)
    assert distances.max() < 1.5 * grid.spacing.max()


def test_isosurface_of_a_field_without_crossing(sphere):
    _, surface = sphere
    grid = surface.grid(4, bounds=[[2, 2, 2], [3, 3, 3]], progress=False)
    with pytest.raises(ValueError, match="does not cross"):
        grid.isosurface()


PEAK_MEMORY_SCRIPT = """
import sys
import korvex

def resident(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith(field))

surface = korvex.load(sys.argv[1])
budget, out = int(sys.argv[2]), sys.argv[3] or None
with open("/proc/self/clear_refs", "w") as clear:
    clear.write("5")  # restart the peak resident size (VmHWM) from now
before = resident("VmRSS")
# Bounds ten times the mesh's extent keep the work small (samples far away stop at the top of the tree); the
# memory held does not depend on where the samples lie.
grid = surface.grid(256, bounds=10.0 * surface.bounds, memory_budget=budget, out=out, progress=False)
print(resident("VmHWM") - before, float(grid.values.max()), grid.values.shape)
"""


@pytest.mark.parametrize("budget_mib, to_file", [(96, False), (24, True)], ids=["in memory", "memory map"])
def test_grid_of_256_cubed_stays_within_the_memory_budget(tmp_path, budget_mib, to_file):
    path = mesh_path("elephant")
    if not path.exists():
        pytest.skip(f"{path} is missing: run scripts/fetch_test_data.sh")
    out = str(tmp_path / "field.npy") if to_file else ""
    run = subprocess.run([sys.executable, "-c", PEAK_MEMORY_SCRIPT, str(path), str(budget_mib << 20), out],
                         check=True, capture_output=True, text=True)
    growth, largest, shape = run.stdout.strip().splitlines()[-1].split(" ", 2)
    assert shape == "(256, 256, 256)" and float(largest) > 0.5  # some samples lie inside
    assert int(growth) <= budget_mib << 20
    if to_file:
        assert np.load(out, mmap_mode="r").shape == (256, 256, 256)
