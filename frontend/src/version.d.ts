// Set by vite.config.ts from project(VERSION) in the top CMakeLists.txt.
declare const __VANTO_VERSION__: string;
