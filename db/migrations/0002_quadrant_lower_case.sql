-- Quadrants are stored in lower case, as the import, the demo data and the address list's count have them;
-- rows written before in another case are brought to it, so every filter and figure sees one quadrant as one.
-- The results sums follow through their triggers. Running it again changes nothing.
UPDATE address_database SET street_quadrant = lower(street_quadrant) WHERE street_quadrant <> lower(street_quadrant);
