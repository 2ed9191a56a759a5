"""Helpers for the solver tests: random masks, the linear starting field, and
a direct solution of the resistor network a mask stands for."""
import numpy as np
import scipy.ndimage
import scipy.sparse
import scipy.sparse.csgraph
import scipy.sparse.linalg


def random_mask(shape, porosity, rng):
    return (rng.random(shape) < porosity).astype(np.uint16)


def percolating_mask(shape, porosity, seed):
    """A random mask with a pore cluster that joins the first and last column."""
    rng = np.random.default_rng(seed)
    while True:
        mask = random_mask(shape, porosity, rng)
        labels, _ = scipy.ndimage.label(mask, structure=face_structure(len(shape)))
        first, last = labels[..., 0], labels[..., -1]
        if np.intersect1d(first[first > 0], last[last > 0]).size:
            return mask


def face_structure(dims):
    return scipy.ndimage.generate_binary_structure(dims, 1)


def linear_field(shape, bps):
    """Samples of the potential (x + 1) / (Nx + 1) along the last axis."""
    nx = shape[-1]
    top = 2**bps - 1
    row = np.floor(top * (np.arange(nx) + 1) / (nx + 1) + 0.5)
    return np.broadcast_to(row, shape).astype(np.uint16)


def network(mask, spacing=(1, 1, 1), electrodes="outside", conductivity=None, periodic=False):
    """The resistor network a mask stands for: a link between face
    neighbours that both conduct, and from every pore cell of the first
    (last) column to the electrode at potential 0 (1).  With cells of sizes
    `spacing` (DX, DY, DZ), a link along axis a conducts (DX / DA)^2 of one
    along x; a link to an electrode conducts 1, or 2 with `electrodes` on
    the faces (half a cell).  With `conductivity` (each cell's, 0 where it
    insulates; the mask is then ignored), two cells of conductivities a and
    b are two half cells in series, 2 a b / (a + b), and a link to an
    electrode conducts the cell's own.  With `periodic`, the sides across x
    are joined to the opposite ones: a link from the last cell along y (z)
    to the first, as between any neighbours.  Cells of clusters that do not join both
    electrodes carry no current and are left out, as the solver leaves them
    out; the others are numbered in storage order (x fastest).  Returns
    (matrix, rhs, index): the conductance matrix, its right-hand side (the
    links to the electrode at 1) and each cell's number (-1 outside)."""
    k = (mask != 0).astype(float) if conductivity is None else np.asarray(conductivity, dtype=float)
    conducting = k > 0
    labels = periodic_labels(conducting, periodic)
    wired = np.intersect1d(labels[..., 0], labels[..., -1])
    keep = conducting & np.isin(labels, wired[wired > 0])
    index = -np.ones(mask.shape, dtype=np.int64)
    cells = np.argwhere(keep)
    index[tuple(cells.T)] = np.arange(len(cells))
    n = len(cells)
    diagonal, rhs = np.zeros(n), np.zeros(n)
    e = electrode_link(electrodes)
    first, last = index[..., 0].ravel(), index[..., -1].ravel()
    k_first, k_last = k[..., 0].ravel(), k[..., -1].ravel()
    np.add.at(diagonal, first[first >= 0], e * k_first[first >= 0])
    np.add.at(diagonal, last[last >= 0], e * k_last[last >= 0])
    np.add.at(rhs, last[last >= 0], e * k_last[last >= 0])
    wraps = lambda axis: periodic and axis < mask.ndim - 1  # noqa: E731  (numpy's last axis is x)
    pairs = [(lo, hi, link) for _, lo, hi, link, _ in links(index, k, spacing, wraps)]
    return conductance_matrix(pairs, diagonal), rhs, index


def links(index, k, spacing, wraps):
    """The links of a network along each numpy axis: (axis, lo, hi, link,
    across), the numbers of the two cells (both in the network), the two
    half cells in series times the axis's factor (DX / DA)^2, and whether
    the link goes across the side from the last cell to the first, as it
    does along an axis for which wraps(axis) holds (and of two cells or
    more)."""
    for axis in range(index.ndim):
        weight = (spacing[0] / spacing[index.ndim - 1 - axis]) ** 2  # numpy's last axis is x
        a, ka = np.moveaxis(index, axis, 0), np.moveaxis(k, axis, 0)
        wrap = wraps(axis) and index.shape[axis] > 1
        before, k_before = (a, ka) if wrap else (a[:-1], ka[:-1])
        after, k_after = (np.roll(a, -1, axis=0), np.roll(ka, -1, axis=0)) if wrap else (a[1:], ka[1:])
        across = np.zeros(before.shape, bool)
        across[-1:] = wrap
        lo, hi, k_lo, k_hi, across = (v.ravel() for v in (before, after, k_before, k_after, across))
        both = (lo >= 0) & (hi >= 0)
        link = weight * 2 * k_lo[both] * k_hi[both] / (k_lo[both] + k_hi[both])
        yield axis, lo[both], hi[both], link, across[both]


def conductance_matrix(pairs, diagonal):
    """The symmetric matrix of links (lo, hi, conductance), each added to
    the diagonal of its two cells, which starts from `diagonal`."""
    n = len(diagonal)
    rows, cols, vals = [np.arange(n)], [np.arange(n)], []
    diagonal = diagonal.copy()
    for lo, hi, link in pairs:
        rows += [lo, hi]
        cols += [hi, lo]
        vals += [-link, -link]
        np.add.at(diagonal, lo, link)
        np.add.at(diagonal, hi, link)
    vals.insert(0, diagonal)
    return scipy.sparse.csr_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))), shape=(n, n))


def periodic_labels(conducting, periodic):
    """Face-connected clusters, joined across the sides other than x when
    `periodic`."""
    labels, count = scipy.ndimage.label(conducting, structure=face_structure(conducting.ndim))
    if not periodic:
        return labels
    parent = np.arange(count + 1)

    def root(i):
        while parent[i] != i:
            i = parent[i]
        return i
    for axis in range(conducting.ndim - 1):
        if conducting.shape[axis] < 2:
            continue
        first, last = np.take(labels, 0, axis).ravel(), np.take(labels, -1, axis).ravel()
        for a, b in zip(first[(first > 0) & (last > 0)], last[(first > 0) & (last > 0)]):
            parent[root(a)] = root(b)
    roots = np.array([root(i) for i in range(count + 1)])
    return roots[labels]


def electrode_link(electrodes):
    return {"outside": 1.0, "face": 2.0}[electrodes]


def currents(mask, index, potential, electrodes="outside", conductivity=None):
    """The relative currents through both electrodes of a potential on the
    network's cells: relative to a fully conducting sample (of conductivity
    1), whose rows of Nx cells are Nx - 1 links and two links to the
    electrodes long (Nx + 1, or Nx with the electrodes on the faces)."""
    e = electrode_link(electrodes)
    k = np.ones(mask.shape) if conductivity is None else np.asarray(conductivity, dtype=float)
    first, last = index[..., 0].ravel(), index[..., -1].ravel()
    k_first, k_last = k[..., 0].ravel()[first >= 0], k[..., -1].ravel()[last >= 0]
    reference = np.prod(mask.shape[:-1]) / (mask.shape[-1] - 1 + 2 / e)
    return (e * (k_first * potential[first[first >= 0]]).sum() / reference,
            e * (k_last * (1 - potential[last[last >= 0]])).sum() / reference)


def direct_currents(mask, spacing=(1, 1, 1), electrodes="outside", conductivity=None, periodic=False):
    """Relative currents through both electrodes of the network's exact solution."""
    matrix, rhs, index = network(mask, spacing, electrodes, conductivity, periodic)
    return currents(mask, index, scipy.sparse.linalg.spsolve(matrix, rhs), electrodes, conductivity)


def result_fields(stdout):
    """The tab-separated fields of a solver's result line."""
    line = stdout.decode()
    assert line.endswith("\n") and line.count("\n") == 1
    return line[:-1].split("\t")



def crossing_clusters(conducting):
    """The clusters of a periodic cell (every side joined to the opposite,
    the last axis, x, too): each conducting cell's cluster (-1 elsewhere),
    found by a walk that keeps each cell's period along x, and for each
    cluster whether it meets itself a period away: whether it crosses the
    cell along x."""
    shape = conducting.shape
    cluster = -np.ones(shape, np.int64)
    period = np.zeros(shape, np.int64)
    crosses = []
    for start in zip(*np.nonzero(conducting)):
        if cluster[start] >= 0:
            continue
        c = len(crosses)
        crosses.append(False)
        cluster[start] = c
        stack = [start]
        while stack:
            cell = stack.pop()
            for axis in range(len(shape)):
                for step in (-1, 1):
                    near = list(cell)
                    near[axis] = (near[axis] + step) % shape[axis]
                    near = tuple(near)
                    if shape[axis] < 2 or not conducting[near]:
                        continue
                    # across the side x, one period further (or back)
                    shift = period[cell] + (step if axis == len(shape) - 1 and near[axis] != cell[axis] + step else 0)
                    if cluster[near] < 0:
                        cluster[near], period[near] = c, shift
                        stack.append(near)
                    elif period[near] != shift:
                        crosses[c] = True
    return cluster, np.array(crosses, bool)


def cell_network(conductivity, spacing=(1, 1, 1)):
    """The periodic cell along x (numpy's last axis) as the solver takes it:
    every side joined to the opposite one by the links of its cells, the
    potential falling by 1 across the cell along x, so that a link across
    the side x from the last cell to the first drives its conductance into
    the first and out of the last; the clusters that cross the cell.  The
    matrix is singular, a constant per cluster free.  Returns (matrix, rhs,
    index)."""
    k = np.asarray(conductivity, dtype=float)
    cluster, crosses = crossing_clusters(k > 0)
    keep = (cluster >= 0) & crosses[np.maximum(cluster, 0)]
    index = -np.ones(k.shape, np.int64)
    cells = np.argwhere(keep)
    index[tuple(cells.T)] = np.arange(len(cells))
    rhs = np.zeros(len(cells))
    pairs = []
    for axis, lo, hi, link, across in links(index, k, spacing, lambda axis: True):
        pairs.append((lo, hi, link))
        if axis == k.ndim - 1:
            np.add.at(rhs, hi[across], link[across])
            np.add.at(rhs, lo[across], -link[across])
    return conductance_matrix(pairs, np.zeros(len(cells))), rhs, index


def singular_solve(matrix, rhs):
    """A solution of a consistent system whose matrix is singular by a
    constant per connected part: each part's first unknown held at 0."""
    parts, part = scipy.sparse.csgraph.connected_components(matrix, directed=False)
    held = np.zeros(matrix.shape[0], bool)
    held[[np.flatnonzero(part == p)[0] for p in range(parts)]] = True
    kept = np.flatnonzero(~held)
    x = np.zeros(matrix.shape[0])
    if kept.size:
        x[kept] = scipy.sparse.linalg.spsolve(matrix[kept][:, kept].tocsc(), rhs[kept])
    return x


def cell_tensor(conductivity, spacing=(1, 1, 1)):
    """The effective conductivity tensor of the periodic cell, rows i and
    columns j in the sample's axes (x, y, z): the mean current density along
    i, relative to a uniform sample of conductivity 1, when the potential
    falls by 1 across the cell along j; from a direct solve of the network
    per axis (j turned onto numpy's last axis)."""
    k = np.asarray(conductivity, dtype=float)
    d = k.ndim
    tensor = np.zeros((d, d))
    for j in range(d):
        along = np.ascontiguousarray(np.swapaxes(k, d - 1, d - 1 - j))  # x and j swap, as vorn turns
        sizes = list(spacing[:d])
        sizes[0], sizes[j] = sizes[j], sizes[0]
        matrix, rhs, index = cell_network(along, sizes)
        u = np.zeros(along.shape)
        u[index >= 0] = singular_solve(matrix, rhs)[index[index >= 0]]
        for axis in range(d):  # numpy axis; the turned sample's axis d - 1 - axis
            t = d - 1 - axis
            near = np.roll(u, -1, axis)
            k_near = np.roll(along, -1, axis)
            both = (index >= 0) & (np.roll(index, -1, axis) >= 0)
            drop = u - near
            if axis == d - 1:
                np.moveaxis(drop, axis, 0)[-1] += 1
            link = 2 * along * k_near / np.where(both, along + k_near, 1) * both
            if along.shape[axis] < 2:
                continue
            # a cell's mean current density along t, per unit fall of potential across the cell along x
            mean = (link * drop).sum() * along.shape[-1] / along.size * sizes[0] / sizes[t]
            tensor[j if t == 0 else 0 if t == j else t, j] = mean
    return tensor
