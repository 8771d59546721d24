// Placeholder until the interned string table lands.
