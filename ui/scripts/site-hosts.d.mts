export declare const HEADER_PATH: string;
export declare const MODULE_PATH: string;
export declare function siteConstants(headerText: string): { name: string; value: string }[];
export declare function moduleText(constants: readonly { name: string; value: string }[]): string;
export declare function writeSiteHostsModule(paths?: { header?: string; out?: string }): boolean;
