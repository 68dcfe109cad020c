// Project information of the visualisation. The runtime reads the project
// name, the build version and the picture list from this file, one entry per
// line, so keep each of them on a line of its own.
var config = {
    projectName: 'ExamplePlant',
    buildVersion: '1.0.3',
    pictures: [
        {name: 'Main', number: 1},
        {name: 'Trend', number: 2},
        {name: 'Recipes', number: 3}
    ]
};
