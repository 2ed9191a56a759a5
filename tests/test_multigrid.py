"""The study program's solver from the inside, through tests/probe/
multigrid_probe: every level it builds against a reference of our own (the
fine operator assembled here from the mask, the aggregates found here by
the rules the solver documents, each coarse operator as P^T A P, symmetric),
each level's matrix-free operator against its assembled matrix, one cycle
of the preconditioner against a textbook K-cycle on the assembled matrices,
and a solve's reported residual and currents against its own potential.

A fault in the preconditioner leaves σ right and only costs iterations;
these tests see it by name.  Every sample is taken with both kinds of
coarse level, forced."""
import json
from pathlib import Path

import numpy as np
import pytest
import scipy.ndimage
import scipy.sparse
import scipy.sparse.linalg

from conftest import run
from solvers import cell_network, currents, network, percolating_mask
from stacks import write_stack
from test_vorn import channels, serpentine, sphere_pack, write_sample

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def lone_pairs():
    """Two columns of 300 clusters four rows tall, one every 16 rows, each
    with one cell cut out, and each across the border of two blocks of 4 x 4
    cells: the second level's pieces then stand alone in their blocks,
    linked only to each other, the one case the dead-end merge leaves
    apart."""
    mask = np.zeros((16 * 300, 2), np.uint8)
    for k in range(300):
        mask[16 * k + 2:16 * k + 6] = 1
        mask[16 * k + 2 + k % 4, k % 2] = 0
    return mask


def edge_paths():
    """Single-cell paths along x on the sample's edges (the first row of the
    first plane, the last of the last, in odd sizes: half bricks there), a
    comb of dead ends on one, and a cluster that touches one electrode only."""
    mask = np.zeros((9, 11, 13), np.uint8)
    mask[0, 0, :] = mask[-1, -1, :] = 1
    mask[1, 0, ::2] = 1  # teeth above the first path
    mask[4, 5, :7] = 1   # from the face x = 0 into the middle only
    return mask


SAMPLES = {
    "random 3d": lambda: percolating_mask((14, 16, 18), 0.6, seed=51),
    "sphere pack": lambda: sphere_pack((20, 22, 24), seed=52),
    "random 2d": lambda: percolating_mask((37, 45), 0.62, seed=53),
    "channels 2d": lambda: channels((60, 80), seed=54),
    "thin 3d": lambda: percolating_mask((3, 1, 40), 0.9, seed=55),
    "serpentine": lambda: serpentine(25, 2),
    "lone pairs": lone_pairs,
    "edge paths": edge_paths,
    "one column": lambda: (np.random.default_rng(67).random((7, 9, 1)) < 0.5).astype(np.uint8),
    "three phases 3d": lambda: np.random.default_rng(56).integers(0, 5, (12, 14, 16)),
    "phases 2d": lambda: np.random.default_rng(57).integers(0, 4, (30, 34)),
    # odd and even periods, blocks of one row or plane across the side
    "periodic 3d": lambda: percolating_mask((13, 15, 16), 0.55, seed=58),
    "periodic 3d even": lambda: percolating_mask((2, 12, 14), 0.6, seed=59),
    "periodic sphere pack": lambda: sphere_pack((21, 19, 22), seed=60),
    "periodic 2d": lambda: percolating_mask((33, 40), 0.6, seed=61),
    "periodic phases": lambda: np.random.default_rng(62).integers(0, 4, (11, 13, 12)),
    # periodic cells, odd and even
    "cell 3d": lambda: percolating_mask((11, 12, 13), 0.5, seed=63),
    "cell phases": lambda: np.random.default_rng(64).integers(0, 3, (10, 12, 14)),
    "cell 2d": lambda: percolating_mask((31, 36), 0.65, seed=65),
    "cell 3d even": lambda: percolating_mask((10, 12, 14), 0.5, seed=66),
    "cell 2d even": lambda: percolating_mask((30, 36), 0.65, seed=68),
}
PERIODIC = {"periodic 3d", "periodic 3d even", "periodic sphere pack", "periodic 2d", "periodic phases"}
CELLS = {"cell 3d", "cell phases", "cell 2d", "cell 3d even", "cell 2d even"}
# The samples of phases: the conductivity of each value from 1 (0
# insulates), as the probe's --conductivity takes them.
CONDUCTIVITIES = {"three phases 3d": (1, 1e-2, 1e-4, 0), "phases 2d": (1e-3, 1, 1e-2), "periodic phases": (1, 1e-3, 0.1),
                  "cell phases": (1, 1e-2)}


def conductivity_of(mask, conductivities):
    """Each cell's conductivity, or None for a mask (nonzero conducts 1)."""
    if conductivities is None:
        return None
    return np.concatenate([[0.0], conductivities])[mask]


def probe(path, *options):
    """The probe's records, in order: (name, array)."""
    out = run("multigrid_probe", path, *options).stdout
    records, at = [], 0
    while at < len(out):
        end = out.index(b"\n", at)
        name, count, kind = out[at:end].decode().split()
        at = end + 1
        values = np.frombuffer(out[at:at + 8 * int(count)], "<" + kind)
        at += 8 * int(count)
        records.append((name, values))
    return records


def levels_of(records):
    levels = []
    for name, values in records:
        if name == "level":
            kind, nx, ny, nz, unknowns, links, size = values
            levels.append({"kind": ["grid", "blocks", "pieces"][kind], "shape": (nx, ny, nz), "unknowns": unknowns,
                           "links": links, "bytes": size})
        elif name != "preconditioned":
            levels[-1][name] = values
    for level in levels:
        n = len(level["cell"])
        rows = np.repeat(np.arange(n), np.diff(level["row_start"]))
        level["matrix"] = scipy.sparse.csr_matrix((level["value"], (rows, level["column"])), shape=(n, n))
    return levels, dict(records)["preconditioned"]


def coordinates(cells, shape):
    nx, ny, _ = shape
    return cells % nx, cells // nx % ny, cells // nx // ny


def block_map(cells, shape, coarse_cells, coarse_shape):
    """Each unknown's 2 x 2 x 2 block, a dimension of 1 staying 1."""
    x, y, z = coordinates(cells, shape)
    f = [2 if n > 1 else 1 for n in shape]
    block = x // f[0] + coarse_shape[0] * (y // f[1] + coarse_shape[1] * (z // f[2]))
    number = -np.ones(np.prod(coarse_shape), np.int64)
    number[coarse_cells] = np.arange(len(coarse_cells))
    return number[block]


def pieces_of(matrix, blocks):
    """Aggregates of the unknowns: the connected parts of each block (linked
    within it), numbered block by block in storage order, and within a block
    in order of their first unknown."""
    n = len(blocks)
    coo = matrix.tocoo()
    inside = (coo.row != coo.col) & (blocks[coo.row] == blocks[coo.col])
    graph = scipy.sparse.csr_matrix((np.ones(inside.sum()), (coo.row[inside], coo.col[inside])), shape=(n, n))
    _, component = scipy.sparse.csgraph.connected_components(graph, directed=False)
    first = np.full(component.max() + 1, n)
    np.minimum.at(first, component, np.arange(n))
    order = np.lexsort((first[component], blocks[np.arange(n)]))  # by block, then by first unknown
    number = -np.ones(component.max() + 1, np.int64)
    next_number = 0
    for unknown in order:
        if number[component[unknown]] < 0:
            number[component[unknown]] = next_number
            next_number += 1
    return number[component]


def without_dead_ends(matrix, aggregate):
    """A lone dead end (one link, alone in its aggregate) joins the aggregate
    of the unknown it hangs from, unless that one is a lone dead end too;
    the aggregates left are numbered again in order."""
    links = np.diff(matrix.indptr) - 1  # every row holds its diagonal
    size = np.bincount(aggregate)
    lone = (links == 1) & (size[aggregate] == 1)
    neighbour = np.array([next(c for c in matrix.indices[matrix.indptr[i]:matrix.indptr[i + 1]] if c != i)
                          if lone[i] else -1 for i in range(len(aggregate))])
    joins = lone & ~lone[np.maximum(neighbour, 0)]
    kept = np.ones(size.size, bool)
    kept[aggregate[joins]] = False
    renumber = np.cumsum(kept) - 1
    result = renumber[aggregate]
    result[joins] = renumber[aggregate[neighbour[joins]]]
    return result, joins


def expected_levels(sample, kinds):
    """The hierarchy as the solver should build it: the fine network, then
    per coarse level its aggregation map and operator P^T A P."""
    mask = sample.mask
    matrix, rhs, index = sample.network()
    shape3 = tuple(reversed(mask.shape)) + (1,) * (3 - mask.ndim)
    cells = np.flatnonzero(index.ravel() >= 0)
    levels = [{"matrix": matrix, "cell": cells, "shape": shape3}]
    for kind in kinds:
        above = levels[-1]
        coarse_shape = tuple((n + 1) // 2 if n > 1 else 1 for n in above["shape"])
        x, y, z = coordinates(above["cell"], above["shape"])
        f = [2 if n > 1 else 1 for n in above["shape"]]
        blocks = x // f[0] + coarse_shape[0] * (y // f[1] + coarse_shape[1] * (z // f[2]))
        if kind == "blocks":
            coarse_cells = np.unique(blocks)
            aggregate = block_map(above["cell"], above["shape"], coarse_cells, coarse_shape)
            cell = coarse_cells
        else:
            aggregate, joined = pieces_of(above["matrix"], blocks), np.zeros(len(blocks), bool)
            if len(levels) > 1:
                aggregate, joined = without_dead_ends(above["matrix"], aggregate)
            cell = np.zeros(aggregate.max() + 1, np.int64)
            cell[aggregate[~joined]] = blocks[~joined]  # a dead end joins across its block's face
        p = scipy.sparse.csr_matrix((np.ones(len(aggregate)), (np.arange(len(aggregate)), aggregate)))
        levels.append({"matrix": (p.T @ above["matrix"] @ p).tocsr(), "cell": cell, "shape": coarse_shape,
                       "aggregate": aggregate, "p": p})
    return levels, rhs, index


def colours(level, kind, periodic, cell=False):
    """Red-black: the parity of a cell's coordinates, or of a piece's
    block's; on a level of pieces, a periodic side of an odd number of
    blocks colours its last row (+2), plane (+4) and, in a periodic cell,
    column (+8) apart."""
    x, y, z = coordinates(level["cell"], level["shape"])
    colour = (x + y + z) % 2
    if kind == "pieces" and periodic:
        nx, ny, nz = level["shape"]
        colour = colour + 2 * ((ny > 1) & (ny % 2 == 1) & (y == ny - 1)) + 4 * ((nz > 1) & (nz % 2 == 1) & (z == nz - 1))
        if cell:
            colour = colour + 8 * ((nx > 1) & (nx % 2 == 1) & (x == nx - 1))
    return colour


def coarsest_solve(a, b, singular):
    """The coarsest level's exact solve; a singular level (a periodic
    cell's) holds the first unknown of each of its connected parts by a
    link as strong as its diagonal, and a part of one unknown gets 0."""
    if not singular:
        return scipy.sparse.linalg.spsolve(a.tocsc(), b)
    parts, part = scipy.sparse.csgraph.connected_components(a, directed=False)
    a = a.tolil(copy=True)
    alone = np.zeros(len(b), bool)
    for p in range(parts):
        members = np.flatnonzero(part == p)
        if len(members) == 1:
            alone[members] = True
            a[members[0], members[0]] = 1
        else:
            a[members[0], members[0]] *= 2
    x = scipy.sparse.linalg.spsolve(a.tocsc(), b)
    return np.where(alone, 0, x)


def reference_cycle(levels, b, singular=False):
    """The textbook K-cycle (Notay and Vassilevski) on assembled matrices:
    two red-black sweeps (the first from zero) before the coarse correction
    and two in the reverse order after, each colour of a parity in turn
    (see colours), so that neighbours of one colour across an odd periodic
    side of the grid are updated at once; each coarse level two flexible CG
    steps preconditioned by its own cycle, the second skipped once the first
    reduced the residual fourfold; the coarsest level solved exactly."""
    def sweep(k, b, x, first, from_zero):
        a, colour = levels[k]["matrix"], levels[k]["colour"]
        d = a.diagonal()
        if from_zero:
            x = np.where(colour == first, b / d, 0.0)
        for c in [*range(first, 8, 2), *range(1 - first, 8, 2)]:
            if not (from_zero and c == first):
                x = np.where(colour == c, (b - (a @ x - d * x)) / d, x)
        return x

    def cycle(k, b):
        x = sweep(k, b, None, 0, True)
        x = sweep(k, b, x, 0, False)
        p = levels[k + 1]["p"]
        x = x + p @ correct(k + 1, p.T @ (b - levels[k]["matrix"] @ x))
        for _ in range(2):
            x = sweep(k, b, x, 1, False)
        return x

    def correct(k, b):
        a = levels[k]["matrix"]
        if k == len(levels) - 1:
            return coarsest_solve(a, b, singular)
        v = cycle(k, b)
        w = a @ v
        rho1, alpha1 = v @ w, v @ b
        if not rho1 > 0:
            return 0 * b
        c1 = alpha1 / rho1
        rc = b - c1 * w
        if rc @ rc <= 0.25**2 * (b @ b):
            return c1 * v
        d = cycle(k, rc)
        gamma, beta, alpha2 = d @ w, d @ (a @ d), d @ rc
        rho2 = beta - gamma**2 / rho1
        if not rho2 > 0:
            return c1 * v
        return (c1 - gamma * alpha2 / (rho1 * rho2)) * v + alpha2 / rho2 * d

    return cycle(0, b)


def probe_vector(n):
    return (np.arange(n) * 7919 % 1000) / 500 - 1


class Sample:
    def __init__(self, name, directory):
        self.mask = SAMPLES[name]().astype(np.uint8)
        self.path = write_sample(directory, self.mask)
        conductivities = CONDUCTIVITIES.get(name)
        self.conductivity = conductivity_of(self.mask, conductivities)
        self.options = ["--conductivity", ",".join(map(str, conductivities))] if conductivities else []
        self.cell = name in CELLS
        self.periodic = name in PERIODIC or self.cell
        self.options += ["--cell"] if self.cell else ["--periodic"] if self.periodic else []

    def network(self):
        """The fine network, as solvers.py builds it."""
        if self.cell:
            k = self.conductivity if self.conductivity is not None else (self.mask != 0).astype(float)
            return cell_network(k)
        return network(self.mask, conductivity=self.conductivity, periodic=self.periodic)

    def probe(self, *options):
        return probe(self.path, *self.options, *options)


@pytest.fixture(scope="module", params=SAMPLES)
def sample(request, tmp_path_factory):
    return Sample(request.param, tmp_path_factory.mktemp("sample"))


@pytest.mark.parametrize("coarsening", ["blocks", "pieces"])
@pytest.mark.parametrize("precision", ["--double", None])
def test_every_level_is_the_galerkin_product_of_the_one_above(sample, coarsening, precision):
    levels, _ = levels_of(sample.probe("--coarsening", coarsening, *[precision] if precision else []))
    kinds = [level["kind"] for level in levels]
    assert kinds[0] == "grid" and set(kinds[1:]) == {coarsening}
    expected, _, _ = expected_levels(sample, kinds[1:])
    exact = precision == "--double"
    for k, (ours, theirs) in enumerate(zip(levels, expected)):
        assert np.array_equal(ours["cell"], theirs["cell"]), k
        if k:
            assert np.array_equal(ours["aggregate"], theirs["aggregate"]), k
        # Sums of unit links are exact in float too; those of phases' links
        # round, in another order than here.
        difference = ours["matrix"] - theirs["matrix"]
        if sample.conductivity is None:
            assert abs(difference).max() == 0, k
        else:
            assert abs(difference).max() <= (1e-13 if exact else 1e-6) * abs(theirs["matrix"]).max(), k
        # symmetric as stored (to the rounding of sums taken from either end, for phases)
        asymmetry = abs(ours["matrix"] - ours["matrix"].T).max()
        rounding = 0 if sample.conductivity is None else 1e-15 if exact else 1e-7
        assert asymmetry <= rounding * abs(ours["matrix"]).max(), k
        assert ours["unknowns"] == len(theirs["cell"]) and ours["links"] == (theirs["matrix"].nnz - len(theirs["cell"])) // 2
        product = theirs["matrix"] @ probe_vector(len(theirs["cell"]))
        assert ours["applied"] == pytest.approx(product, rel=1e-15 if exact else 1e-6, abs=1e-12 if exact else 1e-5), k


@pytest.mark.parametrize("coarsening", ["blocks", "pieces"])
def test_one_cycle_is_the_textbook_k_cycle(sample, coarsening):
    levels, preconditioned = levels_of(sample.probe("--coarsening", coarsening, "--double", "--threads", "2"))
    kinds = [level["kind"] for level in levels]
    expected, _, _ = expected_levels(sample, kinds[1:])
    for level, kind in zip(expected, kinds):
        level["colour"] = colours(level, kind, sample.periodic, sample.cell)
    reference = reference_cycle(expected, probe_vector(len(expected[0]["cell"])), sample.cell)
    assert np.abs(preconditioned - reference).max() <= 1e-9 * np.abs(reference).max()


def takes_bricks(sample):
    """Whether the fine level can be bricks: every periodic side of an even
    number of cells (or two)."""
    return not (sample.periodic and any(n % 2 for n in (sample.mask.shape if sample.cell else sample.mask.shape[:-1])))


@pytest.mark.parametrize("coarsening, fine", [("blocks", "grid"), ("pieces", "grid"), ("pieces", "bricks")])
def test_a_solve_reports_its_true_residual_and_currents(sample, coarsening, fine):
    mask = sample.mask
    records = dict(sample.probe("--coarsening", coarsening, "--fine", fine, "--solve"))
    assert records["fine"][0] == (3 if fine == "bricks" and takes_bricks(sample) else 0)
    iterations, residual, current0, current1, estimate, recomputed, converged = records["result"]
    matrix, rhs, index = sample.network()
    x = records["potential"]
    r = rhs - matrix @ x
    assert converged == 1 and residual <= 2e-8
    assert recomputed == 1  # not the recurrence's, which drifts from b - A x
    assert residual == pytest.approx(np.linalg.norm(r) / np.linalg.norm(rhs), rel=1e-5)
    nx = mask.shape[-1]
    column = np.argwhere(index >= 0)[:, -1]  # each unknown's x, in storage order
    if sample.cell:
        # I0 across the side x, I1 the mean over the nx planes between columns
        k = sample.conductivity if sample.conductivity is not None else (mask != 0).astype(float)
        u = np.where(index >= 0, x[np.maximum(index, 0)], 0)
        near, k_near = np.roll(u, -1, -1), np.roll(k, -1, -1)
        both = (index >= 0) & (np.roll(index, -1, -1) >= 0)
        current = np.where(both, 2 * k * k_near / np.where(both, k + k_near, 1), 0) * (u - near + (np.arange(nx) == nx - 1))
        reference = np.prod(mask.shape[:-1]) / nx
        expected = current[..., -1].sum() / reference, current.sum() / nx / reference
        reach = (nx - 1 - column) / nx
        # The ground's current (its links are the rows' sums), 0 at the exact
        # solution, weighs in the estimate as the first column's residual does.
        ground = np.asarray(matrix.sum(axis=1)).ravel() @ x
    else:
        expected = currents(mask, index, x, conductivity=sample.conductivity)
        reference = np.prod(mask.shape[:-1]) / (nx + 1)
        reach, ground = 0.5, 0
    assert (current0, current1) == pytest.approx(expected, rel=1e-12)
    i0, i1 = (current * reference for current in (current0, current1))
    weighted = (reach - x) @ r + (nx - 1) / nx * ground
    assert estimate == pytest.approx(2 * abs(weighted) / (i0 + i1), rel=1e-3, abs=1e-12)


def test_the_fine_level_in_bricks_is_the_grid_s_to_rounding(sample):
    """The same smoother, transfers and Krylov steps on the same cells, only
    stored otherwise: in double, the same iterations and the same potential
    to the rounding of sums taken in another order."""
    if not takes_bricks(sample):
        pytest.skip("the grid's alone")
    solves = [dict(sample.probe("--coarsening", "pieces", "--fine", fine, "--double", "--threads", "2", "--solve"))
              for fine in ("grid", "bricks")]
    grid, bricks = solves
    assert grid["fine"][0] == 0 and bricks["fine"][0] == 3
    assert grid["result"][0] == bricks["result"][0]
    assert np.abs(grid["potential"] - bricks["potential"]).max() <= 1e-11
    assert bricks["result"][2:4] == pytest.approx(grid["result"][2:4], rel=1e-11)


# Iterations to the default tolerance and accuracy, as measured when these
# budgets were set, plus two: a fault in the preconditioner (a coarse
# operator off by a link, a smoother colour) costs many more, and a change
# that costs iterations has to say so here.  Block levels are no match for
# pieces near the threshold, as the counts show.
BUDGETS = {
    "bundled 2d": (lambda: EXAMPLES / "sample2d.tif", {"blocks": 10, "pieces": 10}),
    "bundled 3d": (lambda: EXAMPLES / "stack3d", {"blocks": 13, "pieces": 11}),
    "random 48^3": (lambda: percolating_mask((48, 48, 48), 0.7, seed=61), {"blocks": 11, "pieces": 10}),
    "sphere pack 40^3": (lambda: sphere_pack((40, 40, 40), seed=62), {"blocks": 21, "pieces": 12}),
    "near threshold 40^3": (lambda: percolating_mask((40, 40, 40), 0.33, seed=63), {"blocks": 81, "pieces": 15}),
    "random 2d near threshold": (lambda: percolating_mask((256, 256), 0.6, seed=64), {"blocks": 76, "pieces": 12}),
    "channels 2d": (lambda: channels((120, 160), seed=10), {"blocks": 15, "pieces": 9}),
    "serpentine 51^2": (lambda: serpentine(51), {"blocks": 29, "pieces": 10}),
    "three phases 40^3": (lambda: coated_pack((40, 40, 40), seed=65), {"blocks": 19, "pieces": 19}),
    "sphere pack 40^3, periodic": (lambda: sphere_pack((40, 40, 40), seed=62), {"blocks": 20, "pieces": 12}),
    "random 2d near threshold, periodic": (lambda: percolating_mask((256, 256), 0.6, seed=64), {"blocks": 108, "pieces": 12}),
}
# The options the samples are solved with beyond the default network: the
# phases of coated_pack's values, periodic sides.
OPTIONS = {"three phases 40^3": ["--phase", "1=1", "--phase", "2=1e-2", "--phase", "3=1e-3"],
           "sphere pack 40^3, periodic": ["--sides", "periodic"],
           "random 2d near threshold, periodic": ["--sides", "periodic"]}


def coated_pack(shape, seed):
    """Three phases: pore (1) between the grains of sphere_pack (3), each
    coated by a shell of clay a cell thick (2)."""
    pore = sphere_pack(shape, seed)
    clay = scipy.ndimage.binary_dilation(pore, structure=scipy.ndimage.generate_binary_structure(3, 1)) & (pore == 0)
    return np.where(pore == 1, 1, np.where(clay, 2, 3))


# The forms of a solve: the coarse levels, and the fine level in bricks
# (with pieces below, the budget of pieces).
FORMS = {"blocks": ["--coarsening", "blocks"], "pieces": ["--coarsening", "pieces", "--fine", "grid"],
         "bricks": ["--coarsening", "pieces", "--fine", "bricks"]}


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("name", BUDGETS)
def test_iterations_stay_within_their_budget(tmp, name, form):
    make, budgets = BUDGETS[name]
    sample = make()
    path = sample if isinstance(sample, Path) else write_sample(tmp, sample.astype(np.uint8))
    run("vorn", "--quiet", "--threads", "2", *FORMS[form], *OPTIONS.get(name, []), "--json", tmp / "r.json", path)
    axis = json.loads((tmp / "r.json").read_text())["axes"][0]
    assert axis["hierarchy"][0]["kind"] == ("bricks" if form == "bricks" else "grid")
    budget = budgets["blocks" if form == "blocks" else "pieces"]
    assert axis["converged"] and axis["iterations"] <= budget + 2, axis["iterations"]
