// Where the project's source, releases and packages live.
export const REPOSITORY_URL = 'https://github.com/brambleworth/kestrelvane-browser';
export const releaseUrl = (version: string) => `${REPOSITORY_URL}/releases/tag/v${version}`;
export const debUrl = (version: string) =>
  `${REPOSITORY_URL}/releases/download/v${version}/Kestrelvane.Browser_${version}_amd64.deb`;
export const rpmUrl = (version: string) =>
  `${REPOSITORY_URL}/releases/download/v${version}/Kestrelvane.Browser-${version}-1.x86_64.rpm`;
