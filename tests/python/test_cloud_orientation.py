"""Point clouds without trustworthy normals: orientation outward by the winding number (from normals of random
sign, or from the points alone), `Surface.from_points` without normals, and reconstruction into a watertight
mesh, as a function and as `korvex reconstruct`."""

import numpy as np
import pytest
import trimesh

import korvex
from cli_support import run_korvex
from korvex.cloud_orientation import orient_points

SHAPES = {
    "sphere": lambda: trimesh.creation.icosphere(subdivisions=4),
    "thin plate": lambda: trimesh.creation.box(extents=(1.0, 1.0, 0.05)),
    "plate thinner than the spacing": lambda: trimesh.creation.box(extents=(1.0, 1.0, 0.01)),
    "torus": lambda: trimesh.creation.torus(1.0, 0.3, major_sections=64, minor_sections=32),
}


def sampled(shape, count=3000, seed=0):
    """Points (count, 3) on `shape`'s surface and the outward normals of the faces they lie on."""
    mesh = SHAPES[shape]()
    points, faces = trimesh.sample.sample_surface(mesh, count, seed=seed)
    return np.asarray(points), np.asarray(mesh.face_normals[faces])


def outward_share(normals, truth):
    return float(np.mean(np.einsum("nc,nc->n", normals, truth) > 0.0))


@pytest.mark.parametrize("shape", sorted(SHAPES))
@pytest.mark.parametrize("seed", [0, 1])
def test_normals_of_random_sign_are_turned_outward(shape, seed):
    points, truth = sampled(shape, seed=seed)
    signs = np.random.default_rng(seed).choice([-1.0, 1.0], size=(len(points), 1))
    for given in (truth * signs, -truth):  # random signs, and a cloud turned wholly inward
        result = orient_points(points, given)
        assert outward_share(result.normals, truth) >= 0.99
        np.testing.assert_allclose(np.abs(np.einsum("nc,nc->n", result.normals, truth)), 1.0, atol=1e-9)


@pytest.mark.parametrize("seed", [0, 1])
def test_a_plate_far_thinner_than_the_spacing_is_not_turned_inward(seed):
    # 0.004 thick, samples about 0.026 apart: the winding number cannot tell inside from a plate turned wholly
    # inward, whose inside lies between the samples; most normals must still face out.
    mesh = trimesh.creation.box(extents=(1.0, 1.0, 0.004))
    points, faces = trimesh.sample.sample_surface(mesh, 3000, seed=seed)
    truth = mesh.face_normals[faces]
    assert outward_share(orient_points(points, -truth).normals, truth) > 0.75


@pytest.mark.parametrize("shape, count", [
    ("sphere", 3000), ("torus", 3000),
    ("sphere", 400),  # sparse: many small patches, whose random signs alone cancel to about 0 everywhere
])
def test_normals_from_the_points_alone_face_outward(shape, count):
    points, truth = sampled(shape, count)
    result = orient_points(points)
    assert outward_share(result.normals, truth) >= 0.99
    np.testing.assert_allclose(np.linalg.norm(result.normals, axis=1), 1.0)


@pytest.mark.parametrize("scale", [1e-6, 1e-3, 1e3, 1e6])
def test_orientation_does_not_depend_on_the_clouds_units(scale):
    # The field's smoothing follows the cloud's spacing: a fixed one blurs a micrometre cloud's two sides.
    points, truth = sampled("thin plate")
    assert outward_share(orient_points(points * scale).normals, truth) >= 0.99


def test_from_points_without_normals_gives_one_inside_and_zero_outside():
    points, _ = sampled("torus")
    surface = korvex.Surface.from_points(points)
    inside, hole, far = [1.0, 0.0, 0.0], [0.0, 0.0, 0.0], [0.0, 0.0, 5.0]
    np.testing.assert_allclose(surface.winding_number([inside, hole, far]), [1.0, 0.0, 0.0], atol=0.1)


@pytest.mark.parametrize("call, message", [
    (lambda points: korvex.Surface.from_points(points, scaled_normals=True), "scaled_normals=True needs normals"),
    (lambda points: korvex.Surface.from_points(points[:3]), "needs at least 4 points, got 3"),
    (lambda points: korvex.Surface.from_points(points[:0]), "the point cloud is empty"),
    (lambda points: korvex.reconstruct(korvex.Surface.from_points(points), resolution=1), "at least 2"),
])
def test_unusable_clouds_and_arguments(call, message):
    points, _ = sampled("sphere", count=200)
    with pytest.raises(ValueError, match=message):
        call(points)


def test_reconstruct_gives_a_watertight_mesh_of_the_sampled_shape():
    points, _ = sampled("torus", count=4000)
    mesh = korvex.reconstruct(korvex.Surface.from_points(points), resolution=64, progress=False)
    assert mesh.is_watertight and mesh.volume > 0.0
    assert mesh.euler_number == 0  # a torus: the hole is kept
    expected = 2.0 * np.pi**2 * 1.0 * 0.3**2
    assert mesh.volume == pytest.approx(expected, rel=0.1)


def test_reconstruct_command(tmp_path, capsys):
    points, _ = sampled("sphere", count=2000)
    cloud = tmp_path / "sphere.xyz"
    np.savetxt(cloud, points)
    out = tmp_path / "meshes" / "sphere.ply"
    assert run_korvex("reconstruct", cloud, "--out", out, "--resolution", 40, "--no-progress") == 0
    assert "watertight" in capsys.readouterr().out
    mesh = trimesh.load(out, force="mesh")
    assert mesh.is_watertight
    assert mesh.volume == pytest.approx(4.0 / 3.0 * np.pi, rel=0.1)
    written = out.read_bytes()
    assert run_korvex("reconstruct", cloud, "--out", out, "--resolution", 30, "--no-progress") == 0
    assert out.read_bytes() == written  # kept without --overwrite
    assert run_korvex("reconstruct", cloud, "--out", out, "--resolution", 30, "--overwrite", "--no-progress") == 0
    assert out.read_bytes() != written


def exit_status(*arguments):
    """The command's exit status, also when the argument parser ends it."""
    try:
        return run_korvex(*arguments)
    except SystemExit as stop:
        return stop.code


@pytest.mark.parametrize("arguments", [
    ["{dir}/missing.xyz", "--out", "{dir}/m.ply"],
    ["{cloud}", "--out", "{dir}/m.unknown"],
    ["{cloud}", "--out", "{dir}/m.xyz"],  # trimesh writes points there, not a mesh
    ["{cloud}", "--out", "{dir}/m.ply", "--resolution", "1"],
    ["{cloud}", "--out", "{dir}/m.ply", "--padding", "nan"],
    ["{cloud}"],
])
def test_reconstruct_command_refuses_unusable_arguments(tmp_path, capsys, arguments):
    cloud = tmp_path / "c.xyz"
    np.savetxt(cloud, sampled("sphere", count=100)[0])
    assert exit_status("reconstruct", *(a.format(cloud=cloud, dir=tmp_path) for a in arguments)) == 2
    assert "error" in capsys.readouterr().err
    assert not (tmp_path / "m.ply").exists()
