"""The command's standard output is its own: the engines' trace lines (printed by the module's factories below
Python) never reach it, in the command's process or in its workers, and `info --json` prints valid JSON."""

import json
import subprocess
import sys
import textwrap

import numpy as np
import trimesh

from shapes import sphere_points, tetrahedron

TRACE = "CreateFrom"


def korvex_command(*args, timeout=300):
    return subprocess.run([sys.executable, "-m", "korvex", *map(str, args)], capture_output=True, text=True,
                          timeout=timeout)


def test_info_json_parses_and_reports_an_inverted_tetrahedron(tmp_path):
    vertices, faces = tetrahedron()
    trimesh.Trimesh(vertices, faces[:, ::-1], process=False).export(tmp_path / "inverted.off")
    points, normals = sphere_points(500)
    np.savetxt(tmp_path / "cloud.xyz", np.hstack([points, normals]))
    run = korvex_command("info", "--json", tmp_path / "inverted.off", tmp_path / "cloud.xyz")
    assert run.returncode == 0, run.stderr
    assert TRACE not in run.stdout + run.stderr
    tetra, cloud = [json.loads(line) for line in run.stdout.splitlines()]
    assert tetra["orientation"]["inverted_pieces"] == 1 and tetra["consistently_oriented"] is False
    assert (cloud["kind"], cloud["points"]) == ("points", 500)


def test_sample_in_worker_processes_prints_no_trace_lines_and_samples_an_inverted_cube(tmp_path):
    meshes = tmp_path / "meshes"
    meshes.mkdir()
    box = trimesh.creation.box()
    trimesh.Trimesh(box.vertices, box.faces[:, ::-1], process=False).export(meshes / "inverted_cube.stl")
    box.export(meshes / "cube.obj")
    (meshes / "flat.off").write_text("OFF\n3 1 0\n0 0 0\n1 0 0\n2 0 0\n3 0 1 2\n")
    out = tmp_path / "out"
    run = korvex_command("sample", meshes, "--out", out, "--points", 3000, "--workers", 2, "--no-progress")
    assert run.returncode == 1, run.stderr
    assert TRACE not in run.stdout + run.stderr
    assert "failed flat: ValueError: the surface has zero area" in run.stdout
    assert "orientation of inverted_cube: not consistent (1 of 1 closed pieces inverted)" in run.stdout
    for name in ("cube", "inverted_cube"):
        with np.load(out / name / "points.npz") as data:
            inside = np.unpackbits(data["occupancies"])[:3000].astype(bool)
            extent = np.abs(data["points"]).max(axis=1)
        clear = np.abs(extent - 0.5) > 1e-3
        np.testing.assert_array_equal(inside[clear], extent[clear] < 0.5, err_msg=name)


SILENCER_SCRIPT = textwrap.dedent("""
    import sys
    import threading
    import numpy as np
    import korvex_module
    from korvex._engine_output import engine_lines_hidden

    triangles = np.array([[[0, 0, 0], [1, 0, 0], [0, 1, 0]]], np.float32)

    def work(k):
        with engine_lines_hidden():
            for _ in range(20):
                korvex_module.KorvexEngine(triangles)
            sys.stdout.write(f"thread {k}\\n")  # one write: print() writes the line ending apart

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    try:
        with engine_lines_hidden():
            raise KeyError("inside")
    except KeyError:
        pass
    korvex_module.KorvexEngine(triangles)  # shown again: the region ended with its exception
""")


def test_the_silencer_is_safe_across_threads_and_exceptions():
    run = subprocess.run([sys.executable, "-c", SILENCER_SCRIPT], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert sorted(lines[:-1]) == [f"thread {k}" for k in range(4)]
    assert lines[-1] == "CreateFromTriangles!"
