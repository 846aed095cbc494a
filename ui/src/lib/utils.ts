// The class-name merger of the component kit: drops empty parts; of two conflicting utility
// classes the later wins.
import { clsx, type ClassValue } from 'clsx';
import { twMerge } from 'tailwind-merge';

export function mergeClasses(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}

// Short alias used inside the kit.
export const cn = mergeClasses;
