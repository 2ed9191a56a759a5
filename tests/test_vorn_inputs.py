"""The study program vorn with users' own files: stacks in one multi-page
file, the TIFF forms other programs write, natural slice order, phase
selection by value; and what it leaves behind: JSON, pictures, float32
potential and current density fields."""
import json
import struct
import xml.etree.ElementTree as ET

import numpy as np
import pytest
import scipy.ndimage
import tifffile
from PIL import Image

from conftest import fails, run
from solvers import direct_currents, face_structure, percolating_mask
from stacks import write_stack
from test_vorn import summary
from tiffs import read_tiff


def vorn(*args, status=0):
    """The summary of a run, one dictionary per axis."""
    return summary(run("vorn", "--quiet", *args, status=status).stdout)


def sigma_of(*args):
    return float(vorn(*args)["x"]["relative conductivity"])


def exact_sigma(mask):
    return sum(direct_currents(mask)) / 2


STACK = percolating_mask((6, 9, 11), 0.55, seed=21).astype(np.uint8)


@pytest.fixture(scope="module")
def stack_sigma(tmp_path_factory):
    """σ of STACK given as a directory of slices, and the direct solve's."""
    directory = tmp_path_factory.mktemp("stack") / "slices"
    write_stack(directory, STACK, 8)
    sigma = sigma_of(directory)
    assert sigma == pytest.approx(exact_sigma(STACK), rel=1e-5)
    return sigma


@pytest.mark.parametrize("byteorder", ["<", ">"])
@pytest.mark.parametrize("bigtiff", [False, True])
def test_a_multi_page_file_is_a_stack(tmp, stack_sigma, byteorder, bigtiff):
    path = tmp / "stack.tif"
    tifffile.imwrite(path, STACK, byteorder=byteorder, bigtiff=bigtiff)
    axes = vorn(path)
    assert axes["x"]["size"] == "11 x 9 x 6"
    assert axes["x"]["slices"] == "6 images of " + str(path)
    assert float(axes["x"]["relative conductivity"]) == pytest.approx(stack_sigma, rel=1e-12)


MASK = percolating_mask((23, 29), 0.6, seed=22).astype(np.uint8)

# Each form of MASK with the pore value it stores; the form's own decoding
# is tested with the image library, here the way through vorn.
FORMS = {
    "deflate 8": dict(data=MASK, compression=8),
    "deflate 32946": dict(data=MASK, compression=32946),
    "deflate with predictor": dict(data=MASK * 200, compression="zlib", predictor=True),
    "deflate 16 bits with predictor": dict(data=MASK.astype(np.uint16) * 40000, compression=32946, predictor=True),
    "tiles": dict(data=MASK, tile=(16, 16)),
    "tiles deflate": dict(data=MASK, tile=(16, 16), compression="zlib"),
    "float32": dict(data=MASK.astype(np.float32) * 0.5),
    "float64 big-endian": dict(data=MASK.astype(np.float64), byteorder=">"),
    "int16": dict(data=MASK.astype(np.int16) * -7),
    "uint32": dict(data=MASK.astype(np.uint32) * 100000),
    "bigtiff": dict(data=MASK, bigtiff=True),
}


@pytest.mark.parametrize("form", FORMS)
def test_tiff_forms_give_the_uncompressed_sigma(tmp, form):
    tifffile.imwrite(tmp / "plain.tif", MASK)
    kwargs = dict(FORMS[form])
    tifffile.imwrite(tmp / "form.tif", kwargs.pop("data"), **kwargs)
    assert sigma_of(tmp / "form.tif") == sigma_of(tmp / "plain.tif") == pytest.approx(exact_sigma(MASK), rel=1e-5)


def test_an_unknown_compression_names_its_number_and_a_way_out(tmp):
    path = tmp / "odd.tif"
    tifffile.imwrite(path, MASK)
    data = bytearray(path.read_bytes())
    with tifffile.TiffFile(path) as f:
        offset = f.pages[0].tags["Compression"].valueoffset
    data[offset:offset + 2] = struct.pack("<H", 34712)
    path.write_bytes(data)
    fails("vorn", path, message=f"{path} : unknown image compression method 34712 (convert it with tiffcp -c lzw).")


def test_slices_sort_by_the_numbers_in_their_names(tmp):
    mask = percolating_mask((12, 7, 8), 0.6, seed=23).astype(np.uint8)
    names = [f"slice_{z + 1}.tif" for z in range(12)]  # slice_10 sorts before slice_2 byte by byte
    write_stack(tmp / "s", mask, 8, names)
    axes = vorn(tmp / "s")
    assert axes["x"]["slices"] == "12 files, slice_1.tif ... slice_12.tif"
    assert float(axes["x"]["relative conductivity"]) == pytest.approx(exact_sigma(mask), rel=1e-5)
    # A name file keeps its own order.
    (tmp / "list").write_text("\n".join(reversed(names)) + "\n")
    axes = vorn("--slices", tmp / "list", tmp / "s")
    assert axes["x"]["slices"] == "12 files, slice_12.tif ... slice_1.tif"
    assert float(axes["x"]["relative conductivity"]) == pytest.approx(exact_sigma(mask[::-1]), rel=1e-5)


LABELS = np.where(MASK > 0, 2, 1).astype(np.uint8)
LABELS[0, :3] = 3  # a third phase


@pytest.mark.parametrize("pore,phase", [("2", LABELS == 2), ("2-3", LABELS >= 2), ("0..1,3", LABELS != 2),
                                        ("1-", LABELS > 0), (",3,,2,", LABELS >= 2), ("<2.5", LABELS <= 2),
                                        (">1", LABELS >= 2), ("=3,=1", LABELS != 2), ("-", LABELS >= 0)])
def test_pore_selects_the_phase_by_value(tmp, pore, phase):
    tifffile.imwrite(tmp / "labels.tif", LABELS)
    axes = vorn("--pore", pore, tmp / "labels.tif")
    assert float(axes["x"]["porosity"]) == pytest.approx(phase.mean(), abs=1e-6)
    assert float(axes["x"]["relative conductivity"]) == pytest.approx(exact_sigma(phase), rel=1e-5)


def test_pore_ranges_hold_float_values_between_their_ends(tmp):
    values = np.where(MASK > 0, 1.5, 0.5).astype(np.float32)
    tifffile.imwrite(tmp / "f.tif", values)
    assert sigma_of("--pore", "1-2", tmp / "f.tif") == pytest.approx(exact_sigma(MASK), rel=1e-5)


# A CT image in Hounsfield-like units: pore -1500 and -900, grain 1200.
CT = np.where(MASK > 0, np.where(LABELS == 3, -900, -1500), 1200).astype(np.int16)


@pytest.mark.parametrize("form,pore", [
    (np.int16, "=-1500,=-900"), (np.int16, "-2000..-1"), (np.int16, "<0"), (np.int16, "..-900"),
    (np.float32, "-1600..-1400,-900.25..-899.75"), (np.float64, "-1.5e3,-9e2"), (np.int32, "-1500..-900"),
])
def test_pore_selects_negative_and_float_values(tmp, form, pore):
    tifffile.imwrite(tmp / "ct.tif", CT.astype(form))
    assert sigma_of("--pore", pore, tmp / "ct.tif") == pytest.approx(exact_sigma(MASK), rel=1e-5)


@pytest.mark.parametrize("pore", ["a", "1-x", "3-2", " 1", "4294967296", "2..1", ">", "=", "nan", "0x10", "1..2..3"])
def test_a_bad_pore_list_is_refused(tmp, pore):
    tifffile.imwrite(tmp / "m.tif", MASK)
    fails("vorn", "--pore", pore, tmp / "m.tif", message=f"vorn: bad range list for --pore: {pore}")


def test_a_negative_whole_number_is_refused_as_ambiguous(tmp):
    # quorl reads "-1000" as 0 to 1000: on a signed image that is the solid.
    tifffile.imwrite(tmp / "ct.tif", CT)
    fails("vorn", "--pore", "1200,-1000", tmp / "ct.tif",
          message="vorn: --pore -1000 is ambiguous: write 0..1000 for the range, =-1000 for the value")


@pytest.mark.parametrize("values,warning", [
    (LABELS - 1, "3 distinct values"),
    (LABELS, "3 distinct values and no 0"),
    (np.where(MASK > 0, 1, 2).astype(np.uint8), "2 distinct values and no 0"),
    (CT, "3 distinct values and no 0"),
    (np.random.default_rng(5).random((40, 40)).astype(np.float32) + 1, "more than 1000 distinct values and no 0"),
    (MASK * 255, None),
    (np.ones_like(MASK), None),
])
def test_a_mask_of_more_than_two_phases_read_as_nonzero_is_warned_of(tmp, values, warning):
    tifffile.imwrite(tmp / "m.tif", values)
    err = run("vorn", "--quiet", tmp / "m.tif").stderr.decode()
    expected = f"vorn: {tmp / 'm.tif'} holds {warning}, and without --pore every nonzero one is pore (warning).\n"
    assert err == (expected if warning else "")
    assert run("vorn", "--quiet", "--pore", "-", tmp / "m.tif").stderr == b""


def test_json_holds_the_summary(tmp):
    path = tmp / "stack.tif"
    tifffile.imwrite(path, STACK)
    result = run("vorn", "--quiet", "--axis", "all", "--json", tmp / "r.json", path)
    printed = summary(result.stdout)
    document = json.loads((tmp / "r.json").read_text())
    assert document["program"] == "vorn" and document["version"].count(".") == 2
    sample = document["sample"]
    assert sample["path"] == str(path) and sample["size"] == [11, 9, 6] and sample["slices"] == 6
    assert sample["pore"] == "nonzero" and sample["bits_per_sample"] == 8
    assert document["settings"]["threads"] >= 1
    assert [a["axis"] for a in document["axes"]] == ["x", "y", "z"]
    for axis in document["axes"]:
        line = printed[axis["axis"]]
        assert " x ".join(map(str, axis["size"])) == line["size"]
        assert f"{axis['porosity']:.6f}" == line["porosity"]
        assert f"{axis['percolating_fraction']:.6f}" == line["percolating fraction"]
        assert f"{axis['relative_conductivity']:.8e}" == line["relative conductivity"]
        assert f"{axis['formation_factor']:.6f}" == line["formation factor"]
        assert f"{axis['tortuosity_factor']:.6f}" == line["tortuosity factor"]
        assert f"{axis['current_0']:.8e}" == line["current 0"]
        assert f"{axis['current_1']:.8e}" == line["current 1"]
        assert line["iterations"].startswith(f"{axis['iterations']} (relative residual {axis['relative_residual']:.2e}")
        assert axis["status"] == "converged" and axis["converged"] is True
        history = axis["history"]
        assert history["iteration"][-1] == axis["iterations"]
        assert len(history["residual"]) == len(history["iteration"])


@pytest.mark.parametrize("iterations", ["2", "1000"])  # unconverged, the two currents far apart; converged
def test_the_numbers_follow_their_definitions(tmp, iterations):
    mask = percolating_mask((7, 10, 12), 0.45, seed=25).astype(np.uint8)
    tifffile.imwrite(tmp / "stack.tif", mask)
    result = run("vorn", "--quiet", "--axis", "all", "--max-iter", iterations, "--json", tmp / "r.json",
                 tmp / "stack.tif", status=1 if iterations == "2" else 0)
    printed = summary(result.stdout)
    for axis in json.loads((tmp / "r.json").read_text())["axes"]:
        turned = np.moveaxis(mask, {"x": 2, "y": 1, "z": 0}[axis["axis"]], 2)
        labels, _ = scipy.ndimage.label(turned, structure=face_structure(3))
        joined = np.intersect1d(labels[..., 0], labels[..., -1])
        c0, c1 = axis["current_0"], axis["current_1"]
        sigma = (c0 + c1) / 2
        assert axis["relative_conductivity"] == pytest.approx(sigma, rel=1e-15)
        assert float(printed[axis["axis"]]["relative conductivity"]) == pytest.approx(sigma, rel=1e-8)
        assert axis["formation_factor"] == pytest.approx(1 / sigma, rel=1e-15)
        assert axis["porosity"] == pytest.approx(mask.mean(), rel=1e-15)
        assert axis["tortuosity_factor"] == pytest.approx(mask.mean() / sigma, rel=1e-15)
        assert axis["current_difference"] == pytest.approx(abs(c0 - c1) / sigma, rel=1e-12)
        fraction = np.isin(labels, joined[joined > 0]).sum() / mask.sum()
        assert axis["percolating_fraction"] == pytest.approx(fraction, rel=1e-15)
        history = axis["history"]
        assert (history["current_0"][-1], history["current_1"][-1]) == (c0, c1)
        assert history["residual"][-1] == axis["relative_residual"] and history["recomputed"][-1] is True
        if iterations == "2":
            assert abs(c0 - c1) > 1e-3 * sigma  # so that the checks above tell the currents apart


def test_nan_is_pore_by_default(tmp):
    tifffile.imwrite(tmp / "m.tif", np.where(MASK > 0, np.nan, 0).astype(np.float32))
    assert sigma_of(tmp / "m.tif") == pytest.approx(exact_sigma(MASK), rel=1e-5)


def test_json_escapes_any_path(tmp):
    # quote, backslash, tab and a byte that is not UTF-8 (0xff, held by Python as a surrogate)
    path = tmp / 'we"ird\\na\tme\udcff.tif'
    tifffile.imwrite(path, MASK)
    run("vorn", "--quiet", "--json", tmp / "r.json", path)
    document = json.loads((tmp / "r.json").read_bytes().decode("utf-8"))
    assert document["sample"]["path"] == str(path).replace("\udcff", "\ufffd")


def test_json_of_a_sample_that_does_not_percolate(tmp):
    mask = np.ones((5, 6), np.uint8)
    mask[:, 3] = 0
    tifffile.imwrite(tmp / "m.tif", mask)
    run("vorn", "--quiet", "--json", tmp / "r.json", tmp / "m.tif")
    axis = json.loads((tmp / "r.json").read_text())["axes"][0]
    assert axis["relative_conductivity"] == 0 and axis["status"] == "not percolating"
    assert axis["formation_factor"] is None and axis["tortuosity_factor"] is None


def test_pictures_of_each_axis(tmp):
    path = tmp / "stack.tif"
    tifffile.imwrite(path, STACK)
    run("vorn", "--quiet", "--axis", "all", "--pictures", tmp / "pictures", path)
    for axis in "xyz":
        for name in (f"potential_{axis}.png", f"current_{axis}.png"):
            with Image.open(tmp / "pictures" / name) as picture:
                assert picture.format == "PNG" and picture.mode == "RGB"
                # cells magnified to about 512 pixels across, with room for the colour bar
                assert picture.size[0] > 11 * (512 // 11) and picture.size[1] > 200
                colours = picture.getcolors(1 << 20)
                assert len(colours) > 10
        # the residual, the currents' mismatch and the error estimate
        svg = ET.parse(tmp / "pictures" / f"convergence_{axis}.svg").getroot()
        assert svg.tag == "{http://www.w3.org/2000/svg}svg"
        assert (svg.get("width"), svg.get("height")) == ("640", "400")
        lines = svg.findall("{http://www.w3.org/2000/svg}polyline")
        assert len(lines) == 3 and all(len(line.get("points").split()) > 2 for line in lines)


def test_the_potential_picture_shows_the_solid_in_grey(tmp):
    mask = np.ones((16, 16), np.uint8)
    mask[4:12, 6:10] = 0
    tifffile.imwrite(tmp / "m.tif", mask)
    run("vorn", "--quiet", "--pictures", tmp / "p", tmp / "m.tif")
    with Image.open(tmp / "p" / "potential_x.png") as picture:
        pixels = np.asarray(picture)
    scale = 512 // 16
    top = 16 + 14 + 12  # margin, title, gap
    cell = lambda x, y: tuple(pixels[top + y * scale + scale // 2, 16 + x * scale + scale // 2])
    assert cell(8, 8) == (128, 128, 128)
    assert cell(0, 0)[2] > cell(0, 0)[1]  # viridis starts dark blue...
    assert cell(15, 0)[0] > 150 and cell(15, 0)[1] > 150  # ...and ends yellow


def test_the_pictures_show_the_middle_slice(tmp):
    # Solid cells in the middle planes, z = Nz / 2 (axes x, y) and y = Ny / 2
    # (axis z), and in the planes just before them, which must not show.
    mask = np.ones((4, 6, 16), np.uint8)
    mask[2, 1, 5] = mask[1, 1, 9] = 0  # z = 2 shows, z = 1 does not
    mask[2, 3, 12] = mask[2, 2, 3] = 0  # y = 3 shows, y = 2 does not
    tifffile.imwrite(tmp / "m.tif", mask, photometric="minisblack")
    run("vorn", "--quiet", "--axis", "all", "--pictures", tmp / "p", tmp / "m.tif")
    scale, top = 512 // 16, 16 + 14 + 12  # magnified cells; margin, title, gap
    for axis, shown, hidden in (("x", (5, 1), (9, 1)), ("z", (12, 2), (3, 2))):
        with Image.open(tmp / "p" / f"potential_{axis}.png") as picture:
            pixels = np.asarray(picture)
        cell = lambda x, y: tuple(pixels[top + y * scale + scale // 2, 16 + x * scale + scale // 2])
        assert cell(*shown) == (128, 128, 128) and cell(*hidden) != (128, 128, 128), axis


@pytest.mark.parametrize("dims", [2, 3])
@pytest.mark.parametrize("compression", ["", "deflate"])
def test_float32_field_is_the_potential(tmp, dims, compression):
    mask = percolating_mask((5, 8, 9) if dims == 3 else (13, 17), 0.6, seed=24).astype(np.uint8)
    tifffile.imwrite(tmp / "m.tif", mask)  # 3D: a multi-page file
    field = "f" if dims == 3 else "f.tif"
    run("vorn", "--quiet", "--field", tmp / "code.tif" if dims == 2 else tmp / "code", tmp / "m.tif")
    options = ["--field-format", "float32" + (f"-{compression}" if compression else "")]
    run("vorn", "--quiet", *options, "--field", tmp / field, tmp / "m.tif")
    if dims == 2:
        floats = tifffile.imread(tmp / field)[None]
        codes = read_tiff(tmp / "code.tif")[0][None]
    else:
        floats = np.stack([tifffile.imread(tmp / field / f"{z}.tif") for z in range(5)])
        codes = np.stack([read_tiff(tmp / "code" / f"{z}.tif")[0] for z in range(5)])
    assert floats.dtype == np.float32 and floats.shape == codes.shape
    with tifffile.TiffFile(tmp / (field if dims == 2 else f"{field}/0.tif")) as f:
        assert f.pages[0].compression == (8 if compression else 1)
    # the 16-bit code is the potential rounded to the nearest of 65535 steps
    assert np.abs(floats.astype(np.float64) * 65535 - codes).max() <= 0.5 + 1e-3
    with Image.open(tmp / (field if dims == 2 else f"{field}/0.tif")) as picture:
        assert np.array_equal(np.asarray(picture), floats[0])


def current_density(potential, mask):
    """|J| per cell from a potential, relative to a fully conducting sample:
    the link currents on the two faces across each direction, averaged."""
    conducting = mask != 0
    nx = mask.shape[-1]
    squares = np.zeros(mask.shape)
    for axis in range(mask.ndim):
        phi = np.moveaxis(potential.astype(np.float64), axis, -1)
        c = np.moveaxis(conducting, axis, -1)
        if axis == mask.ndim - 1:  # the electrodes stand beyond the first and last column
            phi = np.concatenate([np.zeros_like(phi[..., :1]), phi, np.ones_like(phi[..., :1])], axis=-1)
            c = np.concatenate([np.ones_like(c[..., :1]), c, np.ones_like(c[..., :1])], axis=-1)
        else:
            phi = np.pad(phi, [(0, 0)] * (mask.ndim - 1) + [(1, 1)])
            c = np.pad(c, [(0, 0)] * (mask.ndim - 1) + [(1, 1)])
        link = (phi[..., 1:] - phi[..., :-1]) * (c[..., 1:] & c[..., :-1])
        squares += np.moveaxis(((link[..., 1:] + link[..., :-1]) / 2) ** 2, -1, axis)
    return np.sqrt(squares) * (nx + 1) * conducting


def test_current_density_is_one_in_a_full_sample(tmp):
    tifffile.imwrite(tmp / "m.tif", np.ones((4, 6, 7), np.uint8), photometric="minisblack")  # not RGB
    run("vorn", "--quiet", "--axis", "y", "--current", tmp / "j", tmp / "m.tif")
    current = np.stack([tifffile.imread(tmp / "j" / f"{z}.tif") for z in range(4)])
    assert current.dtype == np.float32 and current.shape == (4, 6, 7)
    assert np.abs(current - 1).max() < 1e-5


def test_current_density_follows_the_potential(tmp):
    mask = percolating_mask((19, 23), 0.62, seed=25).astype(np.uint8)
    tifffile.imwrite(tmp / "m.tif", mask)
    run("vorn", "--quiet", "--tol", "1e-12", "--double", "--field-format", "float32", "--field", tmp / "f.tif",
        "--current", tmp / "j.tif", tmp / "m.tif")
    potential = tifffile.imread(tmp / "f.tif")
    current = tifffile.imread(tmp / "j.tif")
    labels, _ = scipy.ndimage.label(mask, structure=face_structure(2))
    joining = np.intersect1d(labels[:, 0], labels[:, -1])
    solved = np.isin(labels, joining[joining > 0])
    expected = current_density(potential, solved)
    assert np.abs(current - expected).max() < 1e-5
    assert current[~solved].max() == 0 and current[solved].min() >= 0
