import type { Rows } from '../types';

export default {} satisfies Rows;
