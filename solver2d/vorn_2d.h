// How the 2D solver driver and its relaxation kernels meet.
//
// The driver owns the images; a kernel owns its working grids for the length
// of one VORN_2D call.  The kernel pulls every cell of the image and of a
// one-cell halo around it through Get_2D (y from -1 to Ny, x from -1 to Nx,
// row by row), relaxes, and hands every cell back through Put_2D in the same
// order.  All Get_2D calls come before any Put_2D call: both use the old
// field, which Put_2D overwrites.
#pragma once

#include <cstdint>

// The cell's conductivity and potential.  Outside rows are insulating walls
// (inside 0, value 0); x = -1 is the electrode at potential 0 and x = Nx the
// one at potential 1 (inside 1); an image cell conducts where the mask is
// nonzero and then has the old field's potential, else value 0.
void Get_2D(int x, int y, int* inside, double* value);

// Takes back one relaxed cell (`inside` nonzero: relaxed and conducting);
// cells outside the image are ignored.
void Put_2D(int x, int y, int inside, double value);

// Relaxes the field for `iterations` sweeps (none for 0).  Provided by the
// kernel linked into each solver program.
void VORN_2D(int Nx, int Ny, std::uint32_t iterations);
