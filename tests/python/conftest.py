import gc
import pathlib
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))

import korvex_module  # noqa: E402
import shapes  # noqa: E402

DATA_DIR = pathlib.Path(__file__).resolve().parents[1] / "data"


@pytest.fixture(autouse=True)
def collected_garbage():
    """Each test starts with the garbage of earlier ones collected: otherwise a collection at a moment that
    depends on everything imported so far may release earlier engines and buffers inside a test that counts
    device calls or live allocations."""
    gc.collect()


@pytest.fixture(scope="session")
def testing():
    """The CPU device's test controls (korvex_module built with KORVEX_PYTHON_TEST_HOOKS=ON)."""
    hooks = getattr(korvex_module, "testing", None)
    if hooks is None:
        pytest.skip("korvex_module was built without KORVEX_PYTHON_TEST_HOOKS=ON (scripts/test.sh builds it so)")
    return hooks


@pytest.fixture
def stream(testing):
    handle = testing.create_stream()
    yield handle
    testing.destroy_stream(handle)


@pytest.fixture(scope="session")
def sphere_mesh():
    """A closed unit icosphere: vertices (642, 3), faces (1280, 3)."""
    return shapes.icosphere(subdivisions=3)


@pytest.fixture(scope="session")
def sphere_cloud():
    """2000 oriented points on the unit sphere with area-scaled normals."""
    return shapes.sphere_points(2000)


@pytest.fixture
def triangle_engine(sphere_mesh):
    return korvex_module.KorvexEngine(shapes.soup(*sphere_mesh))


@pytest.fixture
def point_engine(sphere_cloud):
    return korvex_module.KorvexEngine(*sphere_cloud)


@pytest.fixture(params=["triangles", "points"])
def engine(request, triangle_engine, point_engine):
    """An engine of each mode."""
    return triangle_engine if request.param == "triangles" else point_engine


def real_mesh(name):
    """Vertices and faces of a mesh from tests/data (Debian's libcgal-demo data set)."""
    trimesh = pytest.importorskip("trimesh")
    path = DATA_DIR / "meshes" / f"{name}.off"
    if not path.exists():
        pytest.skip(f"{path} is missing: run scripts/fetch_test_data.sh")
    mesh = trimesh.load(path, process=False, force="mesh")
    return np.asarray(mesh.vertices, np.float32), np.asarray(mesh.faces, np.uint32)
