// How the 3D solver driver and its relaxation kernels meet.
//
// The driver streams the slice stacks; a kernel owns the only full 3D data,
// its working grid, for the length of one VORN_3D call.  The kernel pulls
// every cell of the stack and of a one-cell halo around it through Get_3D,
// relaxes, and hands every cell back through Put_3D, both in plain order: z
// outer, then y, then x inner, each from -1 to its size.  All Get_3D calls
// come before any Put_3D call.  The driver relies on this order: it reads
// slice z at the first cell of the slice and releases it (or stores it) after
// the last.
#pragma once

// The cell's conductivity and potential.  Cells with y or z outside the
// stack are insulating walls (inside 0, value 0); x = -1 is the electrode at
// potential 0 and x = Nx the one at potential 1 (inside 1); a stack cell
// conducts where the mask is nonzero and then has the old field's potential,
// else value 0.
void Get_3D(int x, int y, int z, int* inside, double* value);

// Takes back one relaxed cell (`inside` nonzero: relaxed and conducting);
// cells outside the stack are ignored.
void Put_3D(int x, int y, int z, int inside, double value);

// Relaxes the field for `iterations` sweeps (none for 0).  Provided by the
// kernel linked into each solver program.
void VORN_3D(int Nx, int Ny, int Nz, unsigned long iterations);
